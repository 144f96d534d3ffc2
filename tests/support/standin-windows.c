/*
 * Stand-in for the main application on Windows.
 *
 * Started, it appends one line "marker<TAB>its own path<TAB>its arguments"
 * in UTF-8 to launched.txt in the user's profile folder, so a test or the
 * demo can tell which executable the launcher started and from where.
 *
 * The marker and a display time are patched into the built file
 * (tests/support/wine.py): a display time above zero
 * also shows the marker in a small window, titled with it too, that closes
 * by itself.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string.h>
#include <wchar.h>

/* "@@STANDIN@@", a display time in seconds as one digit, the marker. */
static volatile char patch[128] = "@@STANDIN@@0installed";

static void recordStart(void)
{
    wchar_t profile[MAX_PATH];
    wchar_t self[MAX_PATH];
    wchar_t line[3 * MAX_PATH];
    wchar_t marker[128];
    char utf8[6 * MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH);
    if (length == 0 || length >= MAX_PATH - 16)
        return;
    wcscat(profile, L"\\launched.txt");

    GetModuleFileNameW(NULL, self, MAX_PATH);
    MultiByteToWideChar(CP_UTF8, 0, (const char *)patch + 12, -1, marker, 128);

    /* The arguments: the command line after the program's own name. */
    const wchar_t *args = GetCommandLineW();
    if (*args == L'"') {
        args = wcschr(args + 1, L'"');
        args = args ? args + 1 : L"";
    } else {
        while (*args && *args != L' ' && *args != L'\t')
            ++args;
    }
    while (*args == L' ' || *args == L'\t')
        ++args;

    _snwprintf(line, sizeof line / sizeof *line - 1, L"%ls\t%ls\t%ls\n", marker, self, args);
    line[sizeof line / sizeof *line - 1] = 0;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, NULL, NULL);
    if (bytes <= 1)
        return;

    HANDLE file = CreateFileW(profile, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written;
    WriteFile(file, utf8, (DWORD)(bytes - 1), &written, NULL);
    CloseHandle(file);
}

static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_TIMER || message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

static void showMarker(HINSTANCE instance, int seconds)
{
    wchar_t marker[128];
    MultiByteToWideChar(CP_UTF8, 0, (const char *)patch + 12, -1, marker, 128);

    WNDCLASSW windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    windowClass.lpszClassName = L"TallyframeStandIn";
    RegisterClassW(&windowClass);

    HWND window = CreateWindowW(L"TallyframeStandIn", marker, WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 420, 120, NULL, NULL, instance, NULL);
    CreateWindowW(L"STATIC", marker, WS_CHILD | WS_VISIBLE | SS_CENTER, 10, 30, 380, 30,
                  window, NULL, instance, NULL);
    ShowWindow(window, SW_SHOWNORMAL);
    SetTimer(window, 1, (UINT)seconds * 1000, NULL);

    MSG message;
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show)
{
    (void)previous;
    (void)commandLine;
    (void)show;
    recordStart();
    const int seconds = patch[11] - '0';
    if (seconds > 0 && seconds <= 9)
        showMarker(instance, seconds);
    return 0;
}
