; Master boot record: moves itself out of the way, finds the partition to
; boot, loads that partition's first sector to 0000:7C00 with the BIOS
; extended read and jumps to it with DL = boot drive and DS:SI = a partition
; entry whose bytes 8 to 11 hold the partition's first sector.
; The partition is the active one, on an MBR disk and in a hybrid MBR. On a
; GPT disk without one (the first entry is the protective 0xEE) it is the
; first GPT entry with the "legacy BIOS bootable" attribute; the protective
; entry's copy in memory then gets that partition's first sector and length
; and is handed over, marked active.
; The disk signature and the partition table (bytes 440 to 509) are left for
; mkfatimg to fill.
        bits 16
        org 0x0600

buffer  equ 0x0800              ; the GPT header, then the entries, a sector at a time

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
        mov ah, 0x41            ; are the extended services there?
        mov bx, 0x55AA
        int 0x13
        mov si, msg_noext
        jc fail
        cmp bx, 0xAA55
        jne fail
        mov si, partitions
        mov cx, 4
.find:  cmp byte [si], 0x80
        je boot
        add si, 16
        loop .find
        cmp byte [partitions + 4], 0xEE
        je gpt
        mov si, msg_noactive
        jmp fail

; read: the sector EAX to [dap_buffer] (buffer, unless changed). Keeps EAX,
; ECX and SI.
read:   pushad
        mov [dap_lba], eax
        mov si, dap
        mov ah, 0x42
        mov dl, [drive]
        int 0x13
        popad
        jnc .done
        mov si, msg_read
        jmp fail
.done:  ret

; fail: prints "MBR: " and the message at DS:SI, and halts.
fail:   push si
        mov si, msg_mbr
        call puts
        pop si
        call puts
.halt:  cli
        hlt
        jmp .halt

; The GPT header at LBA 1, then its entries from PartitionEntryLBA.
gpt:    mov eax, 1
        call read
        mov si, msg_nogpt
        cmp dword [buffer], "EFI "
        jne fail
        cmp dword [buffer + 4], "PART"
        jne fail
        mov eax, [buffer + 72]  ; PartitionEntryLBA (below 2 TiB)
        mov ecx, [buffer + 80]  ; NumberOfPartitionEntries
        mov bp, [buffer + 84]   ; SizeOfPartitionEntry: 128 or a multiple
.sector:
        call read
        mov di, buffer
.entry: jecxz .none
        test byte [di + 48], 4  ; Attributes bit 2: legacy BIOS bootable
        jnz .found
        dec ecx
        add di, bp
        cmp di, buffer + 512
        jb .entry
        inc eax
        jmp .sector
.none:  mov si, msg_noboot
        jmp fail
.found: mov si, partitions
        mov byte [si], 0x80
        mov eax, [di + 32]      ; StartingLBA
        mov [si + 8], eax
        mov edx, [di + 40]      ; EndingLBA
        sub edx, eax
        inc edx
        mov [si + 12], edx

; Boots the partition whose entry DS:SI points to.
boot:   mov eax, [si + 8]       ; first sector of the partition
        mov word [dap_buffer], 0x7C00
        call read
        mov dl, [drive]
        cmp word [0x7DFE], 0xAA55
        jne .nosig
        jmp 0:0x7C00
.nosig: mov si, msg_nosig
        jmp fail

%include "print.inc"

drive:  db 0
dap:    db 0x10, 0
        dw 1                    ; one sector
dap_buffer:
        dw buffer, 0
dap_lba:
        dd 0, 0

msg_mbr:      db "MBR: ", 0
msg_noactive: db "no active partition", 0
msg_noext:    db "no extended read", 0
msg_read:     db "read error", 0
msg_nosig:    db "no boot signature", 0
msg_nogpt:    db "no GPT header", 0
msg_noboot:   db "no bootable GPT entry", 0

%if ($ - $$) > 440
%error "MBR code does not fit in front of the disk signature"
%endif
        times 446 - ($ - $$) db 0
partitions:
        times 64 db 0
        dw 0xAA55
