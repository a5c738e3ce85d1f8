/* Demo UEFI application, started by the firmware as \EFI\BOOT\BOOTX64.EFI,
 * \EFI\BOOT\BOOTAA64.EFI or \EFI\BOOT\BOOTIA32.EFI, one build for each.
 * It prints a banner on the console, opens the FAT volume it was loaded
 * from, lists the root directory and the directories below it with every
 * entry's name and size, prints the first line of \DOCS\README.TXT, and
 * then powers the machine off (in QEMU this ends the virtual machine). */
#include <efi.h>
#include <efilib.h>

#define MAXDEPTH 8     /* levels listed below the root */
#define MAXNAME 256    /* a long name's 255 characters and the terminator */
#define MAXLINE 200    /* bytes of the readme read for its first line */

/* One directory entry as Read returns it, with room for the longest name. */
typedef struct {
    EFI_FILE_INFO info;
    CHAR16 room[MAXNAME];
} ENTRY;

static void shutdown(void)
{
    uefi_call_wrapper(RT->ResetSystem, 4, EfiResetShutdown, EFI_SUCCESS, 0, NULL);
    for (;;)
        ;
}

static void fail(const CHAR16 *step, EFI_STATUS status)
{
    Print(L"failed: %s (status 0x%lx)\n", step, (UINT64)status);
    shutdown();
}

static BOOLEAN isdotentry(const CHAR16 *name)
{
    return StrCmp(name, L".") == 0 || StrCmp(name, L"..") == 0;
}

/* Lists the directory behind dir, its subdirectories depth first. */
static void listdir(EFI_FILE_HANDLE dir, UINTN depth)
{
    ENTRY entry;
    for (;;) {
        UINTN size = sizeof entry;
        EFI_STATUS status = uefi_call_wrapper(dir->Read, 3, dir, &size, &entry);
        if (EFI_ERROR(status))
            fail(L"read directory", status);
        if (size == 0)
            return;  /* the end of the directory */
        EFI_FILE_INFO *info = &entry.info;
        if (isdotentry(info->FileName))
            continue;
        for (UINTN i = 0; i <= depth; i++)
            Print(L"  ");
        if (!(info->Attribute & EFI_FILE_DIRECTORY)) {
            Print(L"%s %ld\n", info->FileName, info->FileSize);
            continue;
        }
        Print(L"%s <DIR>\n", info->FileName);
        if (depth + 1 >= MAXDEPTH)
            continue;
        EFI_FILE_HANDLE sub;
        status = uefi_call_wrapper(dir->Open, 5, dir, &sub, info->FileName, EFI_FILE_MODE_READ, 0);
        if (EFI_ERROR(status))
            fail(L"open directory", status);
        listdir(sub, depth + 1);
        uefi_call_wrapper(sub->Close, 1, sub);
    }
}

static void printreadme(EFI_FILE_HANDLE root)
{
    EFI_FILE_HANDLE file;
    EFI_STATUS status = uefi_call_wrapper(root->Open, 5, root, &file, L"\\DOCS\\README.TXT", EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(status))
        fail(L"open \\DOCS\\README.TXT", status);
    CHAR8 bytes[MAXLINE];
    UINTN size = sizeof bytes;
    status = uefi_call_wrapper(file->Read, 3, file, &size, bytes);
    if (EFI_ERROR(status))
        fail(L"read \\DOCS\\README.TXT", status);
    uefi_call_wrapper(file->Close, 1, file);
    CHAR16 line[MAXLINE + 1];
    UINTN n = 0;
    while (n < size && bytes[n] != '\n' && bytes[n] != '\r') {
        line[n] = bytes[n];
        n++;
    }
    line[n] = 0;
    Print(L"DOCS/README.TXT: %s\n", line);
}

EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
    InitializeLib(image, systab);
    Print(L"mkfatimg demo UEFI application\n");

    EFI_LOADED_IMAGE *loaded;
    EFI_STATUS status = uefi_call_wrapper(BS->HandleProtocol, 3, image, &LoadedImageProtocol, (void **)&loaded);
    if (EFI_ERROR(status))
        fail(L"loaded image protocol", status);
    EFI_FILE_IO_INTERFACE *volume;
    status = uefi_call_wrapper(BS->HandleProtocol, 3, loaded->DeviceHandle, &FileSystemProtocol, (void **)&volume);
    if (EFI_ERROR(status))
        fail(L"simple file system protocol", status);
    EFI_FILE_HANDLE root;
    status = uefi_call_wrapper(volume->OpenVolume, 2, volume, &root);
    if (EFI_ERROR(status))
        fail(L"open volume", status);

    Print(L"root directory:\n");
    listdir(root, 0);
    printreadme(root);
    uefi_call_wrapper(root->Close, 1, root);

    Print(L"UEFI application done\n");
    shutdown();
    return EFI_SUCCESS;
}
