// Drives the real nimbora-console.exe as a person would, against a status API on
// 127.0.0.1:9898 that this program plays: finds the window by its title, reads its texts and
// size, clicks the serial number, answers the dialogs, and checks the exit status and the log
// lines on standard error. Every wait is bounded; a console left running is ended.
// Usage: nimbora_console_e2e.exe <path of nimbora-console.exe>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/console/win32/control_ids.h"

namespace {

namespace ids = nimbora::console::win32ids;
using namespace std::chrono_literals;

constexpr auto kWindowPatience = 30s;
// One refresh period, the request's own limit, and slack for a loaded machine.
constexpr auto kRefreshPatience = 20s;
constexpr auto kDialogPatience = 10s;

// Failed checks are counted and the run goes on; wmain turns a count above zero into exit status
// 1. A plain int is enough because the server thread never calls Fail.
int failures = 0;

void Fail(const std::string& what) {
  std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  ++failures;
}

// The first conversion call measures and the second fills. The length is passed explicitly, so no
// terminator is counted, and empty input returns early because the API rejects a length of zero.
std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

void ExpectText(const std::wstring& got, const std::wstring& want, const std::string& what) {
  if (got != want) Fail(what + ": \"" + Narrow(got) + "\", want \"" + Narrow(want) + "\"");
}

// The condition is tested before the deadline, so it runs at least once whatever the patience. The
// deadline is looked at between calls only, so a slow condition can overrun it.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The agent's status API as the test wants it: one JSON record, or nobody listening.
class FakeAgent {
 public:
  // A std::thread that is still joinable when destroyed ends the program, so the server has to be
  // stopped before the members go.
  ~FakeAgent() { Stop(); }

  bool Start(const std::string& record) {
    // Set before the thread exists, so even the first request gets this record.
    Set(record);
    // Not inherited by the console: a listener held open there would take its connections.
    listener_ = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9898);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener_ == INVALID_SOCKET ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
      Fail("the fake agent cannot listen on 127.0.0.1:9898");
      return false;
    }
    // Stop leaves the flag set; without this reset a later Start would launch a thread that
    // returns at once.
    stop_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  // The agent goes away: nobody listens any more.
  void Stop() {
    // The order matters: flag, join, then close, so the listener is never closed while Serve is
    // using it. An idle Serve notices the flag within its 100 ms tick. A second call finds nothing
    // to join or close, which the destructor relies on after AgentGoesAway.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }
  // Takes effect with the next request: Serve copies the record under the same lock, so a reply
  // never mixes two records.
  void Set(const std::string& record) {
    std::lock_guard lock(mutex_);
    record_ = record;
  }
  int requests() const { return requests_.load(); }

 private:
  // Answers one connection at a time with the current record, whatever path was asked for.
  void Serve() {
    while (!stop_) {
      fd_set readable;
      // select overwrites the set with its result, so it is rebuilt on each pass.
      FD_ZERO(&readable);
      FD_SET(listener_, &readable);
      timeval tick{0, 100000};
      if (select(0, &readable, nullptr, nullptr, &tick) <= 0) continue;
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) continue;
      std::string request;
      char buffer[2048];
      // The blank line ends the request's header, and it may arrive spread over several reads. No
      // request body is read.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string body;
      {
        std::lock_guard lock(mutex_);
        body = record_;
      }
      // Counted before the reply goes out, so a client that has its answer has already been
      // counted.
      ++requests_;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      send(client, reply.data(), static_cast<int>(reply.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  // Needs no lock: it is written before the thread starts and after it has been joined.
  SOCKET listener_ = INVALID_SOCKET;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::string record_;
};

// The serial number and version are fixed here and repeated as literals in AgentUpThenClosed, so
// they have to change together.
std::string Record(bool registered, bool connected) {
  return std::string("{\"isRegistered\":") + (registered ? "true" : "false") +
         ",\"isConnected\":" + (connected ? "true" : "false") +
         ",\"probeSerialNo\":\"3VGS66T87H\",\"probeVersion\":\"26.0725\",\"uptime\":\"0d 0h 1m\"}";
}

// The order has to match ShownLabels. The operational line follows the registered flag, not the
// connected one: registered without a connection gives two check marks and one cross.
std::vector<std::wstring> Labels(bool registered, bool connected) {
  const std::wstring check = L"\u2705 ";
  const std::wstring cross = L"\u274C ";
  return {
      registered ? check + L"Probe is registered" : cross + L"Probe is not registered",
      registered ? check + L"Probe is operational" : cross + L"Probe is not operational",
      connected ? check + L"Probe is cloud connected" : cross + L"Probe is not cloud connected"};
}

// WM_GETTEXT is sent directly because GetWindowText does not fetch the text of another process's
// controls. The timeout keeps a hung console from blocking the test for more than about two
// seconds; the zeroed buffer then reads as empty text.
std::wstring TextOf(HWND window) {
  wchar_t text[512] = {};
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                      2000, &copied);
  return text;
}

std::wstring ClassOf(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

// A visible top-level window of the process with the title (and class, when given).
HWND FindTopLevel(DWORD pid, const std::wstring& title, const std::wstring& window_class = {}) {
  // The callback is a plain function pointer with one parameter, so the criteria and the result
  // travel in this struct. Its pointers stay valid because EnumWindows returns only after the last
  // callback.
  struct Search {
    DWORD pid;
    const std::wstring* title;
    const std::wstring* window_class;
    HWND found;
  } search{pid, &title, &window_class, nullptr};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        // Owner and visibility come first, so TextOf sends its message to the console's own
        // windows and not to unrelated programs. TRUE continues the search, FALSE ends it at the
        // first match.
        if (owner != s.pid || !IsWindowVisible(window)) return TRUE;
        if (!s.window_class->empty() && ClassOf(window) != *s.window_class) return TRUE;
        if (TextOf(window) != *s.title) return TRUE;
        s.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  // EnumChildWindows also visits nested children, so controls inside a container are found too.
  EnumChildWindows(
      parent,
      [](HWND child, LPARAM param) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(param)->push_back(child);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&children));
  return children;
}

HWND ButtonCaptioned(HWND dialog, const std::wstring& caption) {
  for (HWND child : Children(dialog)) {
    // Window class names ignore case, hence the loose comparison; the caption has to match
    // exactly.
    if (_wcsicmp(ClassOf(child).c_str(), L"Button") == 0 && TextOf(child) == caption) return child;
  }
  return nullptr;
}

bool HasText(HWND dialog, const std::wstring& text) {
  for (HWND child : Children(dialog)) {
    if (TextOf(child) == text) return true;
  }
  return false;
}

// One run of the console, its standard error in a file of its own.
class ConsoleRun {
 public:
  ConsoleRun(const std::wstring& program, const std::wstring& log) : log_(log) {
    // The log handle must be inheritable, and CreateProcessW must be told to inherit, for the
    // console to write to it as standard error. Shared reading and writing lets Errors open the
    // file while the console still runs.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE err = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = err;
    // CreateProcessW may modify the command line, so it needs a writable buffer. The quotes keep a
    // path with spaces together as one argument.
    std::wstring command = L"\"" + program + L"\"";
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &process_)) {
      Fail("cannot start " + Narrow(program));
    }
    // The console holds its own inherited copy, so this one is no longer needed.
    CloseHandle(err);
  }
  ~ConsoleRun() {
    if (process_.hProcess == nullptr) return;
    // A wait of zero merely asks whether the process has ended. Cases that return early rely on
    // this to end their console.
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
      Fail("the console was still running at the end of its case");
      TerminateProcess(process_.hProcess, 99);
      // TerminateProcess does not wait for the end, so this does, before the next case starts a
      // console.
      WaitForSingleObject(process_.hProcess, 10000);
    }
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }

  DWORD pid() const { return process_.dwProcessId; }
  bool running() const {
    return process_.hProcess != nullptr &&
           WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
  }

  HWND AwaitWindow() {
    HWND window = nullptr;
    // The lambda stores the handle it finds, so the last poll's result is what remains. On null
    // the failure is already counted, and callers just give up their case.
    WaitFor([&] { return (window = FindTopLevel(pid(), L"Nimbora Console")) != nullptr; },
            kWindowPatience);
    if (window == nullptr) Fail("no window titled \"Nimbora Console\"");
    return window;
  }
  HWND AwaitDialog(const std::wstring& title) {
    HWND dialog = nullptr;
    // #32770 is the system's class for dialogs, message boxes included; asking for it keeps an
    // ordinary window with the same title from matching.
    WaitFor([&] { return (dialog = FindTopLevel(pid(), title, L"#32770")) != nullptr; },
            kDialogPatience);
    if (dialog == nullptr) Fail("no dialog titled \"" + Narrow(title) + "\"");
    return dialog;
  }
  // Clicks the button and waits until the dialog has gone.
  void Answer(HWND dialog, const std::wstring& caption) {
    // AwaitDialog has already reported a missing dialog, so it is not counted twice.
    if (dialog == nullptr) return;
    HWND button = ButtonCaptioned(dialog, caption);
    if (button == nullptr) {
      Fail("no button \"" + Narrow(caption) + "\" in the dialog");
      return;
    }
    // Posted rather than sent, so the test does not wait inside the console's click handler. A
    // dialog counts as gone whether it was destroyed or merely hidden.
    PostMessageW(button, BM_CLICK, 0, 0);
    if (!WaitFor([&] { return !IsWindow(dialog) || !IsWindowVisible(dialog); }, kDialogPatience)) {
      Fail("the dialog stayed after \"" + Narrow(caption) + "\"");
    }
  }
  // Waits for the end; the exit status, or -1 when the console did not end.
  int AwaitExit() {
    // The console is not ended here on a timeout; the destructor does that.
    if (WaitForSingleObject(process_.hProcess, 15000) != WAIT_OBJECT_0) return -1;
    DWORD status = 0;
    GetExitCodeProcess(process_.hProcess, &status);
    return static_cast<int>(status);
  }
  std::string Errors() const {
    std::string text;
    // Binary mode keeps carriage returns, which ExpectLog's pattern allows for. An unopenable file
    // reads as empty.
    FILE* file = _wfopen(log_.c_str(), L"rb");
    if (file == nullptr) return text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
  }

 private:
  std::wstring log_;
  PROCESS_INFORMATION process_{};
};

std::vector<std::wstring> ShownLabels(HWND window) {
  // The order registration, operational, cloud is the one Labels uses, since the two lists are
  // compared by position.
  return {TextOf(GetDlgItem(window, ids::kRegistration)),
          TextOf(GetDlgItem(window, ids::kOperational)), TextOf(GetDlgItem(window, ids::kCloud))};
}

// Looks once, without waiting, and reports each differing line separately.
void ExpectLabels(HWND window, bool registered, bool connected, const std::string& when) {
  const auto want = Labels(registered, connected);
  const auto got = ShownLabels(window);
  for (int i = 0; i < 3; ++i) ExpectText(got[i], want[i], when + ", line " + std::to_string(i + 1));
}

bool AwaitLabels(HWND window, bool registered, bool connected, const std::string& when) {
  // All three labels have to match within the same poll. After a timeout ExpectLabels reads them
  // again to say which lines differ.
  if (WaitFor([&] { return ShownLabels(window) == Labels(registered, connected); },
              kRefreshPatience)) {
    return true;
  }
  ExpectLabels(window, registered, connected, when);
  return false;
}

// The log lines, carriage returns dropped, each checked for its stamp.
void ExpectLog(const std::string& errors, const std::vector<std::string>& lines) {
  std::string want = "^";
  for (const auto& line : lines) {
    // Each expected line is inserted as a regular expression, so special characters in it would
    // need escaping. The present ones hold just letters, commas and blanks.
    want += "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + line + "\\r?\\n";
  }
  want += "$";
  if (!std::regex_search(errors, std::regex(want))) {
    Fail("standard error was \"" + errors + "\", want the lines of " + want);
  }
}

// The console ends by itself with status 0, having written exactly these log lines.
void ExpectCleanExit(ConsoleRun& run, const std::string& after,
                     const std::vector<std::string>& lines) {
  // The exit is awaited before the log is read, because lines may still be written until then. A
  // wrong status does not skip the log check.
  const int status = run.AwaitExit();
  if (status != 0) Fail("exit status " + std::to_string(status) + " after " + after + ", want 0");
  ExpectLog(run.Errors(), lines);
}

void ExpectWindowShape(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  if (client.right - client.left != 550 || client.bottom - client.top != 420) {
    Fail("client area " + std::to_string(client.right - client.left) + " x " +
         std::to_string(client.bottom - client.top) + ", want 550 x 420");
  }
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  if ((style & WS_THICKFRAME) != 0 || (style & WS_MAXIMIZEBOX) != 0) {
    Fail("the window can be resized or maximised");
  }
}

const std::wstring kCloseMessage = L"Do you want to close the Nimbora console.";
// HasText compares whole control texts, so these have to match the dialogs character for
// character, line breaks included.
const std::wstring kUnavailableMessage =
    L"The console could not reach the Nimbora agent.\n\nPlease make sure it is running and try "
    L"again.";

// Has to run while nothing listens on port 9898, which is why wmain calls it before it starts the
// fake agent.
void NoAgent(const std::wstring& program, const std::wstring& dir) {
  std::puts("case: no agent");
  ConsoleRun run(program, dir + L"\\no-agent.log");
  HWND window = run.AwaitWindow();
  if (window == nullptr) return;
  ExpectLabels(window, false, false, "without an agent");
  // With no version received, just the fixed prefix is left.
  ExpectText(TextOf(GetDlgItem(window, ids::kVersion)), L"v", "version text");
  ExpectText(TextOf(GetDlgItem(window, ids::kSerialNumber)), L"", "serial number");
  HWND dialog = run.AwaitDialog(L"Agent Unavailable");
  if (dialog != nullptr && !HasText(dialog, kUnavailableMessage)) {
    Fail("the unavailable dialog lacks its message");
  }
  run.Answer(dialog, L"OK");
  // OK alone ends the console here. Since nobody closed the window, the "Window closed" line that
  // the Close path logs must not be expected.
  ExpectCleanExit(run, "OK", {"App stopping, cancelling background context"});
}

void AgentUpThenClosed(const std::wstring& program, const std::wstring& dir, FakeAgent& agent) {
  std::puts("case: a registered and connected agent; copy, flags, close");
  // Set before the console starts, because the labels are checked as soon as the window is seen,
  // without allowing for a refresh.
  agent.Set(Record(true, true));
  ConsoleRun run(program, dir + L"\\agent-up.log");
  HWND window = run.AwaitWindow();
  if (window == nullptr) return;
  ExpectWindowShape(window);
  ExpectLabels(window, true, true, "registered and connected at start");
  ExpectText(TextOf(GetDlgItem(window, ids::kVersion)), L"v26.0725", "version text");
  ExpectText(TextOf(GetDlgItem(window, ids::kSeparator)), L"\u2022", "separator");
  HWND serial = GetDlgItem(window, ids::kSerialNumber);
  ExpectText(TextOf(serial), L"3VGS66T87H", "serial number button");

  // Posted, since a sent click could not return while its handler keeps a modal dialog open, and
  // the test would never get to answer it.
  PostMessageW(serial, BM_CLICK, 0, 0);
  HWND copied = run.AwaitDialog(L"Copied");
  if (copied != nullptr && !HasText(copied, L"Serial number copied to clipboard.")) {
    Fail("the copied dialog lacks its message");
  }
  // Stays empty if any step below fails, so the comparison then reports it. The clipboard owns the
  // data handle: the text is copied while locked, and the handle is not freed.
  std::wstring clipboard;
  if (OpenClipboard(nullptr)) {
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
      if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data)); text != nullptr) {
        clipboard = text;
        GlobalUnlock(data);
      }
    }
    CloseClipboard();
  }
  ExpectText(clipboard, L"3VGS66T87H", "clipboard after the serial number's click");
  run.Answer(copied, L"OK");

  // Cancel keeps the window and its refresh: the flags that follow still reach the labels.
  PostMessageW(window, WM_CLOSE, 0, 0);
  HWND ask = run.AwaitDialog(L"Close Console");
  if (ask != nullptr && !HasText(ask, kCloseMessage)) Fail("the close question lacks its text");
  if (ask != nullptr && ButtonCaptioned(ask, L"Close") == nullptr) Fail("no \"Close\" button");
  run.Answer(ask, L"Cancel");
  if (!run.running() || !IsWindowVisible(window)) Fail("\"Cancel\" closed the console");

  // Each record gives labels that differ from those before it, so a console that stopped
  // refreshing cannot pass on stale text.
  agent.Set(Record(true, false));
  AwaitLabels(window, true, false, "registered, not connected");
  agent.Set(Record(false, true));
  AwaitLabels(window, false, true, "connected, not registered");
  agent.Set(Record(false, false));
  AwaitLabels(window, false, false, "neither");
  // Cancelling and refreshing must log nothing. This has to be checked before the real close,
  // which writes its own lines.
  if (!run.Errors().empty()) Fail("log lines before the close: " + run.Errors());

  PostMessageW(window, WM_CLOSE, 0, 0);
  run.Answer(run.AwaitDialog(L"Close Console"), L"Close");
  ExpectCleanExit(
      run, "Close",
      {"Window closed, shutting down console", "App stopping, cancelling background context"});
}

void AgentGoesAway(const std::wstring& program, const std::wstring& dir, FakeAgent& agent) {
  std::puts("case: a registered agent, not connected, that goes away");
  // A mixed state on purpose: had the console reset its labels on losing the agent, the first two
  // would change to crosses and the later check would notice.
  agent.Set(Record(true, false));
  ConsoleRun run(program, dir + L"\\agent-gone.log");
  HWND window = run.AwaitWindow();
  if (window == nullptr) return;
  ExpectLabels(window, true, false, "registered, not connected at start");
  // Stop joins the server thread, so the request count read next is final.
  agent.Stop();
  const int asked = agent.requests();
  HWND dialog = nullptr;
  // AwaitDialog's 10 seconds could be too short, as the loss shows up only at a later refresh;
  // hence the longer patience.
  WaitFor([&] { return (dialog = FindTopLevel(run.pid(), L"Agent Unavailable", L"#32770")); },
          kRefreshPatience);
  if (dialog == nullptr) Fail("no \"Agent Unavailable\" after the agent went away");
  // The labels keep what the agent said last.
  ExpectLabels(window, true, false, "after the agent went away");
  if (agent.requests() != asked) Fail("requests reached the agent after it had gone");
  run.Answer(dialog, L"OK");
  ExpectCleanExit(run, "OK", {"App stopping, cancelling background context"});
}

}  // namespace

// Exit status: 0 when every check passed, 1 after failures, 2 for wrong usage.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: nimbora_console_e2e <nimbora-console.exe>\n", stderr);
    return 2;
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const std::wstring program = argv[1];
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring dir = temp;
  // GetTempPathW ends its path with a backslash, and the cases add their own before the file name.
  if (!dir.empty() && dir.back() == L'\\') dir.pop_back();

  NoAgent(program, dir);
  {
    // The inner scope destroys the agent, and with it the listening socket, before WSACleanup.
    FakeAgent agent;
    // If the port cannot be taken, both cases are skipped, but Start has counted a failure, so the
    // run still ends with 1.
    if (agent.Start(Record(true, true))) {
      AgentUpThenClosed(program, dir, agent);
      // Comes last because it stops the agent, and nothing starts it again.
      AgentGoesAway(program, dir, agent);
    }
  }
  WSACleanup();
  if (failures > 0) {
    std::fprintf(stderr, "console end to end: %d failures\n", failures);
    return 1;
  }
  std::puts("console end to end: passed");
  return 0;
}
