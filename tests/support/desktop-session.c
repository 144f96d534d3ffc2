/*
 * The desktop of a Wine session, brought up before the program under test.
 *
 * On Windows the desktop is there before a user starts anything. Under Wine
 * the first window of a session starts the desktop process (explorer.exe
 * /desktop) and waits for it at most ten seconds; when a loaded machine
 * takes longer, Wine goes on with a desktop that has no display driver, the
 * desktop process then refuses it, and no window can be created in that
 * session at all.
 *
 * This program starts the desktop process itself and waits for it for as
 * long as it takes, checks that a top-level window can be created, writes
 * "ready" on its standard output and then stays, as a user of the desktop,
 * until its standard input is closed. Started first in a fresh session, it
 * is the only one that starts the desktop: the program started after it
 * finds the desktop there, as it would on Windows.
 *
 * On a failure it writes the reason on its standard output and exits with
 * status 1.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <string.h>

static void say(const char *text)
{
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)strlen(text), &written, NULL);
}

static int fail(const char *what)
{
    char line[256];
    _snprintf(line, sizeof line - 1, "%s (error %lu)\n", what, GetLastError());
    line[sizeof line - 1] = 0;
    say(line);
    return 1;
}

static BOOL startDesktop(PROCESS_INFORMATION *process)
{
    wchar_t commandLine[] = L"C:\\windows\\system32\\explorer.exe /desktop";
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessW(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, process))
        return FALSE;
    CloseHandle(process->hThread);

    /* The desktop process creates the desktop window before it first waits
       for input. */
    const DWORD idle = WaitForInputIdle(process->hProcess, INFINITE);
    const BOOL running = WaitForSingleObject(process->hProcess, 0) == WAIT_TIMEOUT;
    if (idle != 0 || !running) {
        SetLastError(idle == 0 ? ERROR_PROCESS_ABORTED : GetLastError());
        return FALSE;
    }
    return TRUE;
}

/* A desktop without its display driver still hands out a desktop window,
   but creates no top-level window. */
static BOOL canCreateWindows(HINSTANCE instance)
{
    WNDCLASSW windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"TallyframeDesktopCheck";
    if (!RegisterClassW(&windowClass))
        return FALSE;
    HWND window = CreateWindowW(L"TallyframeDesktopCheck", L"desktop check", WS_OVERLAPPEDWINDOW,
                                0, 0, 100, 100, NULL, NULL, instance, NULL);
    if (!window)
        return FALSE;
    DestroyWindow(window);
    return TRUE;
}

/* Why the desktop creates no windows, as far as Wine tells: whose desktop
   window it is, whether the desktop process still runs, and the display
   driver, or the error loading it, that the desktop process recorded for
   the display its window names. */
static int failNoWindows(const PROCESS_INFORMATION *desktop)
{
    const DWORD error = GetLastError();
    HWND window = GetDesktopWindow();
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    DWORD exitCode = 0;
    GetExitCodeProcess(desktop->hProcess, &exitCode);

    char driver[160] = "no display named";
    wchar_t guid[64];
    const ATOM atom = (ATOM)(ULONG_PTR)GetPropW(window, L"__wine_display_device_guid");
    if (atom && GlobalGetAtomNameW(atom, guid, 64)) {
        wchar_t key[160];
        _snwprintf(key, 159, L"System\\CurrentControlSet\\Control\\Video\\{%ls}\\0000", guid);
        key[159] = 0;
        HKEY video;
        strcpy(driver, "no record of the display");
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &video) == 0) {
            DWORD size = sizeof driver - 1;
            if (RegQueryValueExA(video, "GraphicsDriver", NULL, NULL, (BYTE *)driver, &size) != 0) {
                size = sizeof driver - 1;
                if (RegQueryValueExA(video, "DriverError", NULL, NULL, (BYTE *)driver, &size) != 0)
                    strcpy(driver, "no driver recorded");
            }
            driver[size < sizeof driver ? size : sizeof driver - 1] = 0;
            RegCloseKey(video);
        }
    }

    char line[400];
    _snprintf(line, sizeof line - 1,
              "the desktop creates no windows (error %lu; desktop window of process %lu, "
              "desktop process %lu %s; display driver: %s)\n",
              error, owner, desktop->dwProcessId,
              exitCode == STILL_ACTIVE ? "running" : "ended", driver);
    line[sizeof line - 1] = 0;
    say(line);
    return 1;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    (void)previous;
    (void)commandLine;
    (void)show;
    PROCESS_INFORMATION desktop;
    if (!startDesktop(&desktop))
        return fail("the desktop process did not start");
    if (!canCreateWindows(instance))
        return failNoWindows(&desktop);
    say("ready\n");

    char buffer[64];
    DWORD count;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, NULL) && count > 0)
        continue;
    return 0;
}
