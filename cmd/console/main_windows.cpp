#include <objbase.h>
#include <windows.h>

#include "internal/console/win32/window.h"

int main() {
  nimbora::console::AttachParentConsoleForErrors();
  // The imaging component that decodes the logo is COM; the UI thread is its apartment.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return 1;
  int status = 0;
  {
    nimbora::console::Win32Console console(GetModuleHandleW(nullptr));
    status = console.Run();
  }
  CoUninitialize();
  return status;
}
