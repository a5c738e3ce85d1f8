; Demo boot manager, loaded at 0000:8000 by the boot sector. It prints a
; banner on the screen and on COM1, checks that it was loaded whole, lists
; the root directory and the directories below it with every entry's 8.3
; name (a long name's alias; long-name records and the volume label are
; passed over) and size, prints the first line of DOCS/README.TXT, and then
; ends the virtual machine through QEMU's isa-debug-exit device (on real
; hardware it halts). Its geometry comes from the parameter block still at
; 0000:7C00.
        bits 16
        org 0x8000

%include "bpb.inc"

maxdepth   equ 3                ; levels listed below the root
maxlisted  equ 100              ; entries listed per directory
dirbufs    equ 0xA000           ; one cluster buffer for every level
fatbuf     equ 0xE000
filebuf    equ 0xF000
maxcluster equ 0x1000           ; bytes; each buffer holds one cluster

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
        call serialinit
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

        geometry
        mov si, msg_bigcluster
        cmp eax, maxcluster
        ja fail

        mov si, msg_root
        call puts
        mov eax, [RootClus]
        xor bp, bp
        call listdir

        mov eax, [RootClus]     ; DOCS/README.TXT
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
        mov ecx, [clusbytes]
        shr ecx, 5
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
        mov edx, [clusbytes]
        shr edx, 5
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

; readcluster: reads cluster EAX into 0000:BX. Keeps every register.
readcluster:
        pushad
        sub eax, 2
        movzx ecx, byte [SecPerClus]
        mul ecx
        add eax, [data_lba]
        call readsectors
        popad
        ret

; nextcluster: EAX = cluster -> EAX = the next one of its chain; CF set at
; the end of the chain. Keeps every other register.
nextcluster:
        push ebx
        push ecx
        push edx
        shl eax, 2
        movzx ecx, word [BytsPerSec]
        xor edx, edx
        div ecx
        add eax, [fat_lba]
        push dx
        mov bx, fatbuf
        mov cx, 1
        call readsectors
        pop bx
        mov eax, [fatbuf + bx]
        and eax, 0x0FFFFFFF
        cmp eax, 0x0FFFFFF8
        cmc                     ; CF set for an end-of-chain mark
        pop edx
        pop ecx
        pop ebx
        ret

; readsectors: EAX = first sector, CX = count, BX = buffer in segment 0.
readsectors:
        pushad
        mov [dap_lba], eax
        mov [dap_count], cx
        mov [dap_off], bx
        mov si, dap
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        popad
        jc .error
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
fat_lba:   dd 0
data_lba:  dd 0
clusbytes: dd 0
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
