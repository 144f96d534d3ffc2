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

static BOOL startDesktop(void)
{
    wchar_t commandLine[] = L"C:\\windows\\system32\\explorer.exe /desktop";
    STARTUPINFOW startup;
    PROCESS_INFORMATION process;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessW(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
        return FALSE;
    CloseHandle(process.hThread);

    /* The desktop process creates the desktop window before it first waits
       for input. */
    const DWORD idle = WaitForInputIdle(process.hProcess, INFINITE);
    const BOOL running = WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT;
    CloseHandle(process.hProcess);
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

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    (void)previous;
    (void)commandLine;
    (void)show;
    if (!startDesktop())
        return fail("the desktop process did not start");
    if (!canCreateWindows(instance))
        return fail("the desktop creates no windows");
    say("ready\n");

    char buffer[64];
    DWORD count;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, NULL) && count > 0)
        continue;
    return 0;
}
