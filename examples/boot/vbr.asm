; FAT32 boot sector: loads the first entry of the root directory (the boot
; manager, which mkfatimg always places first) to 0000:8000 by following its
; cluster chain, and jumps to it with DL = boot drive. Every number it needs
; comes from the BIOS parameter block that mkfatimg writes over bytes 3 to 89.
        bits 16
        org 0x7C00

        jmp short start
        nop
        times 90 - ($ - $$) db 0   ; the BIOS parameter block goes here

%include "bpb.inc"

fatbuf     equ 0x1000           ; one FAT sector
dirbuf     equ 0x2000           ; the root directory's first sector
loadseg    equ 0x0800           ; the boot manager runs at 0000:8000

start:
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax              ; no interrupt comes between these two
        mov sp, 0x7C00
        cld
        mov [drive], dl

        geometry
        shr eax, 4
        mov [clusparas], ax

        mov eax, [RootClus]     ; the root's first sector holds the entry
        call clusterlba
        mov cx, 1
        mov bx, dirbuf
        xor dx, dx
        call readsectors
        mov si, msg_empty
        cmp byte [dirbuf], 0
        je fail
        mov eax, [dirbuf + 28]  ; DIR_FileSize
        mov [remaining], eax
        mov ax, [dirbuf + 20]   ; DIR_FstClusHI
        shl eax, 16
        mov ax, [dirbuf + 26]   ; DIR_FstClusLO
        cmp eax, 2
        jb fail

.load:  push eax
        call clusterlba
        movzx cx, byte [SecPerClus]
        xor bx, bx
        mov dx, [loadat]
        call readsectors
        mov ax, [clusparas]
        add [loadat], ax
        mov eax, [clusbytes]
        pop ebx                 ; the cluster just read
        cmp [remaining], eax
        jbe .run
        sub [remaining], eax
        mov eax, ebx            ; its FAT entry: sector and offset
        shl eax, 2
        movzx ecx, word [BytsPerSec]
        xor edx, edx
        div ecx
        add eax, [fat_lba]
        mov bx, fatbuf
        mov cx, 1
        push dx
        xor dx, dx
        call readsectors
        pop bx
        mov eax, [fatbuf + bx]
        and eax, 0x0FFFFFFF
        mov si, msg_chain
        cmp eax, 0x0FFFFFF8     ; the chain may not end before the file
        jae fail
        jmp .load

.run:   mov dl, [drive]
        jmp 0:0x8000

; clusterlba: EAX = cluster number -> EAX = its first sector; uses ECX, EDX
clusterlba:
        sub eax, 2
        movzx ecx, byte [SecPerClus]
        mul ecx
        add eax, [data_lba]
        ret

; readsectors: EAX = first sector, CX = count, DX:BX = buffer segment:offset
readsectors:
        mov [dap_lba], eax
        mov [dap_count], cx
        mov [dap_off], bx
        mov [dap_seg], dx
        mov si, dap
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        mov si, msg_read
        jc fail
        ret

fail:   call puts
.halt:  cli
        hlt
        jmp .halt

%include "print.inc"

msg_empty: db "VBR: empty root", 0
msg_read:  db "VBR: read error", 0
msg_chain: db "VBR: bad chain", 0

drive:     db 0
loadat:    dw loadseg
dap:       db 0x10, 0
dap_count: dw 0
dap_off:   dw 0
dap_seg:   dw 0
dap_lba:   dd 0, 0

%if ($ - $$) > 510
%error "boot sector code does not fit"
%endif
        times 510 - ($ - $$) db 0
        dw 0xAA55

; Working storage past the sector's end (not part of the file).
absolute 0x7E00
fat_lba:   resd 1
data_lba:  resd 1
clusbytes: resd 1
remaining: resd 1
clusparas: resw 1
