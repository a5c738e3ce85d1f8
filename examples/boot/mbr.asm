; Master boot record: moves itself out of the way, finds the active
; partition, loads that partition's first sector to 0000:7C00 with the BIOS
; extended read and jumps to it with DL = boot drive and DS:SI = the entry.
; The partition table (bytes 446 to 509) is left for mkfatimg to fill.
        bits 16
        org 0x0600

start:
        cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        mov si, 0x7C00
        mov di, 0x0600
        mov cx, 256
        rep movsw
        jmp 0:relocated

relocated:
        mov [drive], dl
        mov si, partitions
        mov cx, 4
.find:  cmp byte [si], 0x80
        je .found
        add si, 16
        loop .find
        mov si, msg_noactive
        jmp fail

.found: mov [entry], si
        mov ah, 0x41            ; are the extended services there?
        mov bx, 0x55AA
        mov dl, [drive]
        int 0x13
        jc .noext
        cmp bx, 0xAA55
        jne .noext
        mov si, [entry]
        mov eax, [si + 8]       ; first sector of the partition
        mov [dap_lba], eax
        mov si, dap
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        jc .readerror
        cmp word [0x7DFE], 0xAA55
        jne .nosignature
        mov si, [entry]
        mov dl, [drive]
        jmp 0:0x7C00

.noext:      mov si, msg_noext
             jmp fail
.readerror:  mov si, msg_read
             jmp fail
.nosignature:
             mov si, msg_nosig
fail:   call puts
.halt:  cli
        hlt
        jmp .halt

%include "print.inc"

drive:  db 0
entry:  dw 0
dap:    db 0x10, 0
        dw 1                    ; one sector
        dw 0x7C00, 0            ; to 0000:7C00
dap_lba:
        dd 0, 0

msg_noactive: db "MBR: no active partition", 13, 10, 0
msg_noext:    db "MBR: no extended disk read", 13, 10, 0
msg_read:     db "MBR: read error", 13, 10, 0
msg_nosig:    db "MBR: partition has no boot signature", 13, 10, 0

%if ($ - $$) > 446
%error "MBR code does not fit in front of the partition table"
%endif
        times 446 - ($ - $$) db 0
partitions:
        times 64 db 0
        dw 0xAA55
