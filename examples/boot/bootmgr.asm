; Demo boot manager, loaded at 0000:8000 by the boot sector. It prints a
; banner on the screen and on COM1, checks that it was loaded whole, lists
; the root directory and the directories below it with every entry's 8.3
; name (a long name's alias; long-name records and the volume label are
; passed over) and size, prints the first line of DOCS/README.TXT, and then
; ends the virtual machine through QEMU's isa-debug-exit device (on real
; hardware it halts). Its geometry comes from the parameter block still at
; 0000:7C00, whatever the FAT's type: FAT12 and FAT16, with their fixed root
; directory region and their 12- and 16-bit FAT entries, and FAT32. It reads
; the disk with the BIOS's extended read where the BIOS has it, and through
; cylinder, head and sector where it has not (a floppy), with the sectors
; per track and heads of the parameter block.
        bits 16
        org 0x8000

%include "bpb.inc"
%include "chsread.inc"

maxdepth   equ 3                ; levels listed below the root
maxlisted  equ 100              ; entries listed per directory
dirbufs    equ 0xA000           ; one cluster buffer for every level
fatbuf     equ 0xE000
filebuf    equ 0xF000
maxcluster equ 0x1000           ; bytes; each buffer holds one cluster
rootdir    equ 0x10000000       ; above every cluster number: a fixed root
                                ; region's sector index follows it

start:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        mov [drive], dl
        mov ah, 0x41            ; the extended read, or CHS
        mov bx, 0x55AA
        int 0x13
        jc .chs
        cmp bx, 0xAA55
        jne .chs
        test cl, 1              ; the packet interface
        jz .chs
        mov byte [extread], 1
.chs:   call serialinit
        mov si, msg_banner
        call puts

        mov si, msg_broken      ; the last bytes of this file prove a whole load
        cmp dword [tailmark], 0x454C4857
        jne fail
        mov si, msg_loaded
        call puts
        mov eax, image_end - start
        call printdec
        mov si, msg_bytes
        call puts

        call layout
        mov si, msg_bigcluster
        cmp dword [clusbytes], maxcluster
        ja fail

        mov si, msg_root
        call puts
        mov eax, [rootstart]
        xor bp, bp
        call listdir

        mov eax, [rootstart]    ; DOCS/README.TXT
        mov si, name_docs
        call findentry
        jc .nodocs
        mov si, name_readme
        call findentry
        jc .nodocs
        jecxz .nodocs
        mov bx, filebuf
        call readcluster
        cmp ecx, [clusbytes]
        jbe .short
        mov ecx, [clusbytes]
.short: mov si, msg_readme
        call puts
        mov si, filebuf
.char:  lodsb
        cmp al, 10
        je .eol
        cmp al, 13
        je .eol
        call putc
        loop .char
.eol:   mov si, msg_crlf
        call puts
        jmp .done
.nodocs:
        mov si, msg_nodocs
        call puts

.done:  mov si, msg_done
        call puts
        mov dx, 0xF4            ; isa-debug-exit: QEMU ends with status 33
        mov al, 0x10
        out dx, al
.halt:  cli
        hlt
        jmp .halt

fail:   call puts
        jmp start.halt

; listdir: lists the directory whose first cluster is EAX, at depth BP,
; and every directory below it down to maxdepth.
listdir:
        xor dx, dx              ; entries listed so far
.cluster:
        mov bx, bp
        shl bx, 12
        add bx, dirbufs
        call readcluster
        mov si, bx
        mov ecx, [chunkents]
.entry: cmp byte [si], 0        ; the end of the directory
        je .end
        call hidden
        jc .skip
        inc dx
        cmp dx, maxlisted
        ja .toomany
        call printentry
        test byte [si + 11], 0x10
        jz .skip
        cmp bp, maxdepth
        jae .skip
        pushad
        mov ax, [si + 20]
        shl eax, 16
        mov ax, [si + 26]
        inc bp
        call listdir
        popad                   ; this level's buffer is its own: go on
.skip:  add si, 32

        dec ecx
        jnz .entry
        call nextcluster
        jnc .cluster
.end:   ret
.toomany:
        call indent
        mov si, msg_more
        call puts
        ret

; findentry: searches the directory at cluster EAX for the 11-byte name at
; SI. CF clear: EAX = its first cluster, ECX = its size. Uses the level 0
; buffer.
findentry:
.cluster:
        mov bx, dirbufs
        call readcluster
        mov di, bx
        mov edx, [chunkents]
.entry: cmp byte [di], 0
        je .missing
        xchg si, di
        call hidden
        xchg si, di
        jc .next
        push si
        push di
        mov cx, 11
        repe cmpsb
        pop di
        pop si
        je .found
.next:  add di, 32
        dec edx
        jnz .entry
        call nextcluster
        jnc .cluster
.missing:
        stc
        ret
.found: mov ax, [di + 20]
        shl eax, 16
        mov ax, [di + 26]
        mov ecx, [di + 28]
        clc
        ret

; hidden: CF set when the entry at SI names no file or directory of its
; own: a free entry, "." or "..", a long-name record (whose ordinal and
; first units may spell any 8.3 name) or the volume label. Keeps every
; register.
hidden:
        push ax
        cmp byte [si], 0xE5     ; a free entry
        je .yes
        cmp byte [si], '.'      ; "." and ".."
        je .yes
        mov al, [si + 11]
        and al, 0x3F
        cmp al, 0x0F            ; ATTR_LONG_NAME
        je .yes
        test al, 0x08           ; ATTR_VOLUME_ID
        jnz .yes
        pop ax
        clc
        ret
.yes:   pop ax
        stc
        ret

; printentry: prints the entry at SI as "  NAME.EXT size" or "  NAME <DIR>",
; indented by its depth BP.
printentry:
        pushad
        call indent
        mov di, si
        mov cx, 8
.base:  mov al, [di]
        cmp al, ' '
        je .ext
        call putc
        inc di
        loop .base
.ext:   cmp byte [si + 8], ' '
        je .kind
        mov al, '.'
        call putc
        lea di, [si + 8]
        mov cx, 3
.extc:  mov al, [di]
        cmp al, ' '
        je .kind
        call putc
        inc di
        loop .extc
.kind:  mov al, ' '
        call putc
        test byte [si + 11], 0x10
        jz .size
        mov si, msg_dir
        call puts
        jmp .eol
.size:  mov eax, [si + 28]
        call printdec
.eol:   mov si, msg_crlf
        call puts
        popad
        ret

; indent: two spaces for the listing and two more for every level.
indent:
        pushad
        mov cx, bp
        inc cx
        shl cx, 1
        mov al, ' '
.sp:    call putc
        loop .sp
        popad
        ret

; layout: the volume's layout from the parameter block, and its FAT type
; from its count of clusters, as every FAT reader decides it.
layout:
        movzx eax, word [RsvdSecCnt]
        add eax, [HiddSec]
        mov [fat_lba], eax
        movzx ecx, word [FATSz16]
        jecxz .fat32size
        jmp .fats
.fat32size:
        mov ecx, [FATSz32]
.fats:  movzx eax, byte [NumFATs]
        mul ecx
        add eax, [fat_lba]
        mov [root_lba], eax
        movzx eax, word [RootEntCnt] ; the fixed root's sectors (none: FAT32)
        shl eax, 5
        movzx ecx, word [BytsPerSec]
        add eax, ecx
        dec eax
        xor edx, edx
        div ecx
        mov [rootsecs], eax
        add eax, [root_lba]
        mov [data_lba], eax
        movzx eax, byte [SecPerClus]
        mul ecx
        mov [clusbytes], eax
        movzx eax, word [TotSec16]
        test eax, eax
        jnz .total
        mov eax, [TotSec32]
.total: add eax, [HiddSec]
        sub eax, [data_lba]
        movzx ecx, byte [SecPerClus]
        xor edx, edx
        div ecx                 ; the count of clusters
        mov ecx, [RootClus]
        mov byte [fattype], 32
        mov dword [badmark], 0x0FFFFFF7
        cmp eax, 65525
        jae .root
        mov ecx, rootdir
        mov byte [fattype], 16
        mov dword [badmark], 0xFFF7
        cmp eax, 4085
        jae .root
        mov byte [fattype], 12
        mov dword [badmark], 0xFF7
.root:  mov [rootstart], ecx
        ret

; readcluster: reads the directory or file piece EAX into 0000:BX: a
; cluster, or for a fixed root a cluster's worth of its sectors from the
; index below rootdir. [chunkents] gets the entries it holds. Keeps every
; register.
readcluster:
        pushad
        cmp eax, rootdir
        jae .root
        sub eax, 2
        movzx ecx, byte [SecPerClus]
        mul ecx
        add eax, [data_lba]
        jmp .read
.root:  sub eax, rootdir
        movzx ecx, byte [SecPerClus]
        mov edx, [rootsecs]
        sub edx, eax
        cmp ecx, edx
        jbe .rootpart
        mov ecx, edx            ; the region's last sectors
.rootpart:
        add eax, [root_lba]
.read:  call readsectors
        movzx eax, word [BytsPerSec]
        mul ecx
        shr eax, 5
        mov [chunkents], eax
        popad
        ret

; nextcluster: EAX = piece -> EAX = the next one of its chain (of the fixed
; root, its next sectors); CF set at the chain's or region's end, or at a
; free or bad cluster. Keeps every other register.
nextcluster:
        push ebx
        push ecx
        push edx
        push esi
        cmp eax, rootdir
        jae .root
        mov esi, eax
        cmp byte [fattype], 12
        jne .wide
        shr eax, 1              ; 1.5 bytes an entry
        add eax, esi
        jmp .offset
.wide:  shl eax, 1              ; 2 bytes an entry
        cmp byte [fattype], 16
        je .offset
        shl eax, 1              ; 4 bytes an entry
.offset:
        movzx ecx, word [BytsPerSec]
        xor edx, edx
        div ecx
        add eax, [fat_lba]
        push dx
        dec cx                  ; a FAT12 entry in a sector's last byte
        cmp dx, cx              ; goes on in the next: read both
        mov cx, 1
        jne .one
        inc cx
.one:   mov bx, fatbuf
        call readsectors
        pop bx
        mov eax, [fatbuf + bx]
        cmp byte [fattype], 32
        je .fat32
        movzx eax, ax
        cmp byte [fattype], 16
        je .check
        test si, 1              ; an odd cluster's entry: the high 12 bits
        jz .even
        shr eax, 4
.even:  and eax, 0x0FFF
        jmp .check
.fat32: and eax, 0x0FFFFFFF
.check: cmp eax, 2
        jb .end
        cmp eax, [badmark]
        jae .end
        clc
        jmp .done
.root:  movzx ecx, byte [SecPerClus]
        add eax, ecx
        mov ecx, eax
        sub ecx, rootdir
        cmp ecx, [rootsecs]
        cmc                     ; CF set past the region's end
        jmp .done
.end:   stc
.done:  pop esi
        pop edx
        pop ecx
        pop ebx
        ret

; readsectors: EAX = first sector, CX = count, BX = buffer in segment 0.
; Through CHS, one sector at a time. Keeps every register.
readsectors:
        pushad
        cmp byte [extread], 0
        je .chs
        mov [dap_lba], eax
        mov [dap_count], cx
        mov [dap_off], bx
        mov si, dap
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        jc .error
        popad
        ret
.chs:   mov di, 3               ; tries, with a reset between
        chsread
        jmp .error
.next:  inc eax
        add bx, [BytsPerSec]
        loop .chs
        popad
        ret
.error: mov si, msg_read
        jmp fail

; printdec: prints EAX in decimal. Keeps every register.
printdec:
        pushad
        xor cx, cx
        mov ebx, 10
.digit: xor edx, edx
        div ebx
        push dx
        inc cx
        test eax, eax
        jnz .digit
.out:   pop ax
        add al, '0'
        call putc
        loop .out
        popad
        ret

; serialinit: COM1 at 115200 baud, 8 bits, no parity, one stop bit.
serialinit:
        mov dx, 0x3F9
        xor al, al
        out dx, al              ; no interrupts
        mov dx, 0x3FB
        mov al, 0x80
        out dx, al              ; divisor follows
        mov dx, 0x3F8
        mov al, 1
        out dx, al
        mov dx, 0x3F9
        xor al, al
        out dx, al
        mov dx, 0x3FB
        mov al, 0x03
        out dx, al
        mov dx, 0x3FA
        mov al, 0xC7
        out dx, al              ; FIFOs on
        mov dx, 0x3FC
        mov al, 0x03
        out dx, al
        ret

%include "print.inc"

msg_banner:     db 13, 10, "mkfatimg demo boot manager", 13, 10, 0
msg_loaded:     db "loaded whole: ", 0
msg_bytes:      db " bytes", 13, 10, 0
msg_root:       db "root directory:", 13, 10, 0
msg_dir:        db "<DIR>", 0
msg_more:       db "...", 13, 10, 0
msg_readme:     db "DOCS/README.TXT: ", 0
msg_nodocs:     db "DOCS/README.TXT not found", 13, 10, 0
msg_done:       db "boot manager done", 13, 10, 0
msg_crlf:       db 13, 10, 0
msg_broken:     db "boot manager loaded incompletely", 13, 10, 0
msg_bigcluster: db "clusters larger than 4 KiB", 13, 10, 0
msg_read:       db "disk read error", 13, 10, 0
name_docs:      db "DOCS       "
name_readme:    db "README  TXT"

drive:     db 0
extread:   db 0
fattype:   db 0
fat_lba:   dd 0
root_lba:  dd 0
rootsecs:  dd 0
data_lba:  dd 0
clusbytes: dd 0
rootstart: dd 0
badmark:   dd 0
chunkents: dd 0
dap:       db 0x10, 0
dap_count: dw 0
dap_off:   dw 0
dap_seg:   dw 0
dap_lba:   dd 0, 0

; Padding, so that the boot manager spans several clusters and the boot
; sector has to follow its chain; the mark at the very end is checked.
        times 5000 - 4 - ($ - $$) db 0x90
tailmark:
        db "WHLE"
image_end:
