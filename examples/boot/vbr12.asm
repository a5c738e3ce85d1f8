; FAT12 boot sector, for floppies and other small volumes read through the
; BIOS's cylinder/head/sector calls: loads the first entry of the fixed root
; directory (the boot manager, which mkfatimg always places first) to
; 0000:8000 by following its cluster chain, and jumps to it with DL = boot
; drive. Every number it needs comes from the BIOS parameter block that
; mkfatimg writes over bytes 3 to 61, the disk's geometry from its sectors
; per track and heads.
        bits 16
        org 0x7C00

        jmp short start
        nop
        times 62 - ($ - $$) db 0   ; the BIOS parameter block goes here

%include "bpb.inc"
%include "chsread.inc"

fatbuf     equ 0x1000           ; the whole first FAT: 12 bits a cluster
fatroom    equ 0x6000           ; bytes up to the stack's page
loadseg    equ 0x0800           ; the boot manager runs at 0000:8000
dirbuf     equ 0x8000           ; the root's first sector, read where the
                                ; boot manager goes, before it is loaded
loadroom   equ 0x98000          ; bytes from 0000:8000 up to the EBDA

start:
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax              ; no interrupt comes between these two
        mov sp, 0x7C00
        cld
        mov [drive], dl

        mov si, msg_fat         ; the FAT must fit its buffer
        mov ax, [FATSz16]
        mov cx, ax
        mul word [BytsPerSec]
        jc fail
        cmp ax, fatroom
        ja fail
        movzx eax, word [RsvdSecCnt]
        add eax, [HiddSec]      ; the first FAT
        mov bx, fatbuf
        call readsectors        ; EAX: the sector after it

        movzx cx, byte [NumFATs]
        dec cx                  ; the other copies
        imul cx, [FATSz16]
        add eax, ecx            ; the root directory
        push eax
        mov cx, [BytsPerSec]
        shr cx, 5               ; entries a sector
        mov ax, [RootEntCnt]
        add ax, cx
        dec ax
        xor dx, dx
        div cx
        xchg ax, cx             ; the root's sectors
        pop eax
        add ecx, eax
        mov [data_lba], ecx
        mov cx, 1
        mov bx, dirbuf
        call readsectors

        mov si, msg_empty
        cmp byte [dirbuf], 0
        je fail
        mov eax, [dirbuf + 28]  ; DIR_FileSize
        mov si, msg_big
        cmp eax, loadroom
        ja fail
        mov [remaining], eax
        mov ax, [dirbuf + 26]   ; DIR_FstClusLO

; AX = the next cluster of the boot manager, of which [remaining] bytes are
; still missing: read it to [loadat]:0.
.cluster:
        push ax
        movzx eax, ax
        dec ax
        dec ax
        mov si, msg_chain       ; free, bad or the end before the file's
        cmp ax, 0xFF7 - 2
        jae fail
        movzx ecx, byte [SecPerClus]
        mul ecx
        add eax, [data_lba]
        xor bx, bx
        mov es, [loadat]
        call readsectors
        movzx ebx, bx           ; the cluster's bytes
        shr bx, 4
        add [loadat], bx
        shl bx, 4
        pop ax
        sub [remaining], ebx
        jbe .run                ; it was the file's last cluster
        mov bx, ax              ; its FAT entry: 12 bits, 1.5 bytes a
        shr bx, 1               ; cluster, read from the FAT in memory,
        add bx, ax              ; so that one that straddles two sectors
        mov dx, [fatbuf + bx]   ; needs no care
        test al, 1
        jz .even
        shr dx, 4
.even:  and dx, 0x0FFF
        xchg ax, dx
        jmp .cluster

.run:   push ds
        pop es
        mov dl, [drive]
        jmp 0:0x8000

; readsectors: reads CX sectors from EAX on to ES:BX, one by one through
; the BIOS's CHS read, each tried up to three times with a reset between.
; Leaves EAX at the sector after the last and BX past the bytes read.
readsectors:
        mov di, 3
        chsread
        mov si, msg_read
        jmp fail
.next:  inc eax
        add bx, [BytsPerSec]
        loop readsectors
        ret

fail:   push si
        mov si, msg_vbr
        call puts
        pop si
        call puts
.halt:  cli
        hlt
        jmp .halt

%include "print.inc"

msg_vbr:   db "VBR: ", 0
msg_empty: db "empty root", 0
msg_read:  db "read error", 0
msg_chain: db "bad chain", 0
msg_fat:   db "FAT too big", 0
msg_big:   db "file too big", 0

drive:     db 0
loadat:    dw loadseg

%if ($ - $$) > 510
%error "boot sector code does not fit"
%endif
        times 510 - ($ - $$) db 0
        dw 0xAA55

; Working storage past the sector's end (not part of the file).
absolute 0x7E00
data_lba:  resd 1
remaining: resd 1
