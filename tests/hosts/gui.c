/* A windowed (-mwindows) program: shows a message box. Linked with a file
   alignment of 0x1000, so that its header area and its slack are large. */
#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
    (void)instance;
    (void)previous;
    (void)command_line;
    (void)show;
    return MessageBoxA(NULL, "gui host", "gui", MB_OK) == IDOK ? 0 : 1;
}
