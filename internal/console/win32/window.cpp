/*
 * Shows the console as a plain Win32 window and passes what the user does on to the core. The
 * constructor gets the first status, creates the child controls and lays them out; Run then pumps
 * messages until Quit posts the end. WindowProc finds the object behind a window handle and Handle
 * sorts its messages: clicks and closing go to the core, painting goes to the drawing methods.
 * Calls from other threads come in through Post, which queues the work and wakes the window's
 * thread. Everything that depends on the screen's resolution is computed in Layout and computed
 * again when that changes.
 */
#include "internal/console/win32/window.h"

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "internal/console/theme.h"
#include "internal/console/win32/control_ids.h"
#include "internal/console/win32/logo.h"

namespace nimbora::console {
namespace {

constexpr wchar_t kClassName[] = L"NimboraConsoleWindow";
// Messages from WM_APP up are free for a program's own use. The two values must differ, as Handle
// tells them apart by number.
constexpr UINT kRunPostedMessage = WM_APP + 1;
constexpr UINT kStartedMessage = WM_APP + 2;
// Fixed size, like the window of every other platform: no sizing border, no maximize.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kExStyle = 0;

// Positions in the window's units (pixels at 96 dots per inch).
constexpr int kLogoTop = 20;
// The three status lines take 136 to 202 in these units, which leaves them well above the rule at
// 376.
constexpr int kLabelsTop = 136;
constexpr int kLineHeight = 22;
constexpr int kMarkSize = 16;
constexpr int kMarkGap = 6;
constexpr int kLabelPixels = 13;
constexpr int kFooterMargin = 16;
constexpr int kRuleTop = 376;
constexpr int kFooterTop = 382;
constexpr int kFooterHeight = 28;
constexpr int kFooterGap = 8;
constexpr int kButtonPadding = 8;
// How much finer than the screen the drawn marks are made before they are reduced: their
// edges come out smooth, as text does.
constexpr int kMarkSupersample = 4;

// The marks' colours where the font has no coloured glyph to give.
constexpr RGBA kCheckGreen{119, 178, 85, 255};
constexpr RGBA kCrossRed{221, 46, 68, 255};
constexpr RGBA kPressed{58, 64, 71, 255};

// A COLORREF has no alpha, so the colour is used as if opaque.
COLORREF Ref(RGBA c) { return RGB(c.r, c.g, c.b); }

// Dereferenced without a check: "foreground" has to remain a name in the scheme table.
RGBA Foreground() { return *SchemeColor("foreground"); }
RGBA Ground() { return hexToRGBA(kBackgroundHex); }

// One extra character makes room for the terminator that GetWindowTextW writes. The text is then
// cut to the count actually copied, since the length asked for first may be larger.
std::wstring TextOf(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Text is measured with whatever font the device context holds, so the font is selected first. The
// former one is put back, because a font must not be deleted while it is selected.
SIZE TextSize(HDC dc, HFONT font, std::wstring_view text) {
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  return size;
}

// Copies the pixels as they are and ignores alpha, so an image with transparency has to go through
// BlendOnto first. An empty image draws nothing, which is how a logo that could not be loaded is
// passed over.
void PutPixels(HDC dc, int x, int y, const Pixels& pixels) {
  if (pixels.size.width <= 0 || pixels.size.height <= 0) return;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = pixels.size.width;
  info.bmiHeader.biHeight = -pixels.size.height;  // rows top down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  SetDIBitsToDevice(dc, x, y, pixels.size.width, pixels.size.height, 0, 0, 0, pixels.size.height,
                    pixels.bgra.data(), &info, DIB_RGB_COLORS);
}

// A check in a green box or a red cross, drawn on the ground colour: the look of the two marks
// in a colour emoji font, for when no font of the machine has them.
Pixels DrawMark(bool check, int size) {
  // A mark of 14 pixels is drawn at 56, and ScaleDown then averages each block of 4 by 4 into one
  // pixel.
  const int big = size * kMarkSupersample;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = big;
  info.bmiHeader.biHeight = -big;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Either call can fail without the other, so whichever object was made is released before giving
  // up.
  if (dc == nullptr || bitmap == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (dc != nullptr) DeleteDC(dc);
    return {};
  }
  HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
  HBRUSH ground = CreateSolidBrush(Ref(Ground()));
  const RECT all{0, 0, big, big};
  FillRect(dc, &all, ground);
  DeleteObject(ground);

  // Shapes are given as fractions of the box: at a size of 56, 0.26 becomes 14.56 + 0.5, cut to
  // 15.
  const auto at = [big](double f) { return static_cast<int>(f * big + 0.5); };
  // A geometric pen is needed for wide strokes with round ends and joins. It is taken out of the
  // device context before being deleted, as a selected object cannot be freed.
  const auto stroke = [&](RGBA colour, double width, const POINT* points, int count) {
    LOGBRUSH brush{BS_SOLID, Ref(colour), 0};
    HPEN pen = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_ROUND | PS_JOIN_ROUND,
                            static_cast<DWORD>(at(width)), &brush, 0, nullptr);
    HGDIOBJ old_pen = SelectObject(dc, pen);
    Polyline(dc, points, count);
    SelectObject(dc, old_pen);
    DeleteObject(pen);
  };
  if (check) {
    HBRUSH box = CreateSolidBrush(Ref(kCheckGreen));
    HGDIOBJ old_brush = SelectObject(dc, box);
    // Without a pen the box has no outline in another colour. This is a stock object and is not
    // deleted.
    HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
    RoundRect(dc, at(0.04), at(0.04), at(0.96), at(0.96), at(0.3), at(0.3));
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(box);
    const POINT tick[] = {{at(0.26), at(0.52)}, {at(0.43), at(0.69)}, {at(0.75), at(0.33)}};
    stroke({255, 255, 255, 255}, 0.13, tick, 3);
  } else {
    const POINT down[] = {{at(0.2), at(0.2)}, {at(0.8), at(0.8)}};
    const POINT up[] = {{at(0.8), at(0.2)}, {at(0.2), at(0.8)}};
    stroke(kCrossRed, 0.18, down, 2);
    stroke(kCrossRed, 0.18, up, 2);
  }
  // GDI may still be holding back drawing calls; they must reach the bitmap before its memory is
  // read directly.
  GdiFlush();
  // Copied out now, because the bits go away with the bitmap below.
  Pixels drawn{{big, big},
               std::vector<std::uint8_t>(static_cast<std::uint8_t*>(bits),
                                         static_cast<std::uint8_t*>(bits) + 4 * big * big)};
  SelectObject(dc, old_bitmap);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return ScaleDown(drawn, {size, size});
}

}  // namespace

// The first call counts the wide characters, the second writes them. The input length is passed
// explicitly, so the text needs no terminator and none is counted. If the count fails it is 0 and
// the result is empty.
std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// A windowed program starts without a console, so error output would be lost when it is run from a
// terminal. A standard error that already leads somewhere, such as a file or a pipe, is left as it
// is. If the parent has no console, attaching fails and nothing changes.
void AttachParentConsoleForErrors() {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN) {
    return;
  }
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    FILE* ignored = nullptr;
    freopen_s(&ignored, "CONOUT$", "w", stderr);
  }
}

Win32Console::Win32Console(HINSTANCE instance, Settings settings)
    : instance_(instance), core_(*this, std::move(settings)) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  ground_ = CreateSolidBrush(Ref(Ground()));

  // No background brush is set in the class; WM_ERASEBKGND fills the ground instead.
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance_;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512) /* IDC_ARROW */);
  window_class.lpszClassName = kClassName;
  RegisterClassExW(&window_class);
  // The size given here is provisional: Layout sets the real one once the window exists and its
  // resolution can be asked for. The last argument hands this object to WindowProc.
  window_ = CreateWindowExW(kExStyle, kClassName, Widen(kWindowTitle).c_str(), kStyle,
                            CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr,
                            nullptr, instance_, this);

  // The window shows what the agent said before it appears.
  core_.FetchFirstStatus();
  // The order matters: the children take the version and serial number from the status just
  // fetched, ShowLabels needs their handles, and Layout measures their captions.
  CreateChildren();
  ShowLabels(LabelTextsFor(core_.first_status()));
  Layout();
}

// The core is cancelled while the window still exists. Destroying the window takes its children
// along, and only then are the fonts and the brush they drew with deleted.
Win32Console::~Win32Console() {
  core_.Cancel();
  if (window_ != nullptr) DestroyWindow(window_);
  for (HGDIOBJ object : {static_cast<HGDIOBJ>(label_font_), static_cast<HGDIOBJ>(small_font_),
                         static_cast<HGDIOBJ>(ground_)}) {
    if (object != nullptr) DeleteObject(object);
  }
}

// The children are created without position or size, which Layout gives them. For a child window
// the menu argument carries its identifier, the one by which WM_COMMAND reports a click.
void Win32Console::CreateChildren() {
  const client::Status& first = core_.first_status();
  const auto child = [this](const wchar_t* control_class, std::string_view text, DWORD style,
                            int id) {
    return CreateWindowExW(0, control_class, Widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0,
                           0, 0, 0, window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           instance_, nullptr);
  };
  // Starting texts only; the constructor calls ShowLabels with the first status straight
  // afterwards.
  const LabelTexts off = LabelTextsFor(client::Status{});
  labels_[0] = child(L"STATIC", off.registration, SS_OWNERDRAW, win32ids::kRegistration);
  labels_[1] = child(L"STATIC", off.operational, SS_OWNERDRAW, win32ids::kOperational);
  labels_[2] = child(L"STATIC", off.cloud, SS_OWNERDRAW, win32ids::kCloud);
  // SS_NOPREFIX shows an "&" as itself instead of underlining the next letter, and SS_CENTERIMAGE
  // centres the line vertically in its row.
  constexpr DWORD kText = SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE;
  notice_ = child(L"STATIC", NoticeText(CurrentYear()), kText, win32ids::kNotice);
  version_ = child(L"STATIC", VersionText(first), kText, win32ids::kVersion);
  separator_ = child(L"STATIC", kSeparator, kText, win32ids::kSeparator);
  serial_ =
      child(L"BUTTON", first.ProbeSerialNo, BS_OWNERDRAW | WS_TABSTOP, win32ids::kSerialNumber);
}

// MulDiv rounds to nearest and keeps a 64-bit product: 13 units at 144 dots per inch are 19.5, so
// 20 pixels. It relies on dpi_, which Layout sets before its first use.
int Win32Console::Px(int units) const {
  return MulDiv(units, static_cast<int>(dpi_), USER_DEFAULT_SCREEN_DPI);
}

// Runs once from the constructor and again on each change of resolution, so it must be repeatable:
// it replaces the fonts and the logo and places every child anew.
void Win32Console::Layout() {
  dpi_ = GetDpiForWindow(window_);
  if (dpi_ == 0) dpi_ = USER_DEFAULT_SCREEN_DPI;
  // The window's width and height mean the inside, so the caption and border for this resolution
  // are added around them.
  RECT frame{0, 0, Px(kWindowWidth), Px(kWindowHeight)};
  AdjustWindowRectExForDpi(&frame, kStyle, FALSE, kExStyle, dpi_);
  SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  // Null on the first run. Later the fonts of the former resolution are freed here, or each change
  // would leak two; the controls get the new ones just below.
  for (HFONT font : {label_font_, small_font_}) {
    if (font != nullptr) DeleteObject(font);
  }
  // A negative height asks for the size of the characters themselves, without the extra leading of
  // the line.
  const auto font = [](int pixels) {
    return CreateFontW(-pixels, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                       DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
  };
  label_font_ = font(Px(kLabelPixels));
  small_font_ = font(Px(kSmallPrintPixels));
  for (HWND control : {labels_[0], labels_[1], labels_[2], separator_, serial_}) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(label_font_), FALSE);
  }
  for (HWND control : {notice_, version_}) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(small_font_), FALSE);
  }

  HDC dc = GetDC(window_);
  // Only a font that has both marks draws them; the look of the two must not differ.
  HGDIOBJ old = SelectObject(dc, label_font_);
  const std::wstring marks = Widen(kCheckMark) + Widen(kCrossMark);
  // 0xFFFF is the index reported for a character the font lacks. The size check below also demands
  // that each mark is a single UTF-16 unit, which DrawStatusLine relies on when it splits the
  // text.
  WORD glyphs[2] = {0xFFFF, 0xFFFF};
  font_has_marks_ =
      marks.size() == 2 &&
      GetGlyphIndicesW(dc, marks.c_str(), 2, glyphs, GGI_MARK_NONEXISTING_GLYPHS) == 2 &&
      glyphs[0] != 0xFFFF && glyphs[1] != 0xFFFF;
  SelectObject(dc, old);

  // The status lines stand in one block, centred as a whole and wide enough for the longest
  // text that any of them can show.
  int widest = 0;
  // All off and all on are both measured, so the block keeps its place when a refresh changes the
  // wording.
  for (const client::Status& status : {client::Status{}, client::Status{true, true, "", "", ""}}) {
    const LabelTexts texts = LabelTextsFor(status);
    for (const std::string* text : {&texts.registration, &texts.operational, &texts.cloud}) {
      const std::wstring wide = Widen(*text);
      // The mark is left out because it has a box of its own. The space after it is still
      // measured, which leaves a little to spare.
      widest = std::max<int>(widest, TextSize(dc, label_font_, wide.substr(1)).cx);
    }
  }
  // With a widest text of 150 pixels at 96 dots per inch the block is 16 + 6 + 150 = 172; in a
  // window 550 wide it starts at 189.
  const int block = Px(kMarkSize + kMarkGap) + widest;
  const int left = (Px(kWindowWidth) - block) / 2;
  for (int i = 0; i < 3; ++i) {
    MoveWindow(labels_[i], left, Px(kLabelsTop + i * kLineHeight), block, Px(kLineHeight), FALSE);
  }

  // Footer: the notice on the left; version, separator and serial number on the right.
  const int row_top = Px(kFooterTop);
  const int row_height = Px(kFooterHeight);
  const SIZE notice = TextSize(dc, small_font_, TextOf(notice_));
  MoveWindow(notice_, Px(kFooterMargin), row_top, notice.cx + 2, row_height, FALSE);
  // Moves leftwards as each item is placed. In a window 550 wide it starts at 534; a serial number
  // 70 wide takes 86 with its padding and begins at 448, and a separator 5 wide then begins at 448
  // - 8 - 7 = 433.
  int right = Px(kWindowWidth - kFooterMargin);
  const SIZE serial = TextSize(dc, label_font_, TextOf(serial_));
  const int serial_width = serial.cx + 2 * Px(kButtonPadding);
  right -= serial_width;
  MoveWindow(serial_, right, row_top, serial_width, row_height, FALSE);
  const SIZE separator = TextSize(dc, label_font_, TextOf(separator_));
  right -= Px(kFooterGap) + separator.cx + 2;
  MoveWindow(separator_, right, row_top, separator.cx + 2, row_height, FALSE);
  const SIZE version = TextSize(dc, small_font_, TextOf(version_));
  right -= Px(kFooterGap) + version.cx + 2;
  MoveWindow(version_, right, row_top, version.cx + 2, row_height, FALSE);
  ReleaseDC(window_, dc);
  // At least one pixel high, so the rule does not vanish by rounding.
  rule_rect_ = {Px(kFooterMargin), Px(kRuleTop), Px(kWindowWidth - kFooterMargin),
                Px(kRuleTop) + std::max(1, Px(1))};

  // The logo keeps its proportions inside its area.
  const Size area{Px(kLogoMinWidth), Px(kLogoMinHeight)};
  // Decoded again at full size on each layout, so the scaling starts from the original and not
  // from an already reduced copy. If that fails, the fitted size is 0 by 0 and logo_ stays empty.
  Pixels full = LoadLogo(instance_);
  const Size fitted = FitInside(full.size, area);
  logo_ = {};
  if (fitted.width > 0) {
    logo_ = ScaleDown(full, fitted);
    BlendOnto(logo_, Ground());
  }
  // The logo is centred in its area both ways: one 60 high in an area of 100 starts 20 below the
  // area's top.
  const int logo_left = (Px(kWindowWidth) - fitted.width) / 2;
  const int logo_top = Px(kLogoTop) + (area.height - fitted.height) / 2;
  logo_rect_ = {logo_left, logo_top, logo_left + fitted.width, logo_top + fitted.height};
  InvalidateRect(window_, nullptr, TRUE);
}

int Win32Console::Run() {
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  // Handled once the loop below runs: the start hook of the core.
  PostMessageW(window_, kStartedMessage, 0, 0);
  MSG message{};
  // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop. After a quit,
  // wParam holds the code given to PostQuitMessage.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  core_.OnStopping();
  return static_cast<int>(message.wParam);
}

LRESULT CALLBACK Win32Console::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Sent while CreateWindowExW is still running, so window_ is set here for handlers that need it
  // before that call returns. Messages that come even earlier find no object and get the default
  // handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Console*>(create->lpCreateParams);
    self->window_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<Win32Console*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  return self->Handle(message, wparam, lparam);
}

LRESULT Win32Console::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kStartedMessage:
      core_.OnStarted();
      return 0;
    // One run may empty the queue for several wake-ups; those that follow find nothing and return.
    case kRunPostedMessage:
      posted_.RunAll();
      return 0;
    case WM_CLOSE:
      // Never closed from here: the core asks first, and quits on "Close".
      core_.OnCloseRequested();
      return 0;
    case WM_COMMAND:
      if (LOWORD(wparam) == win32ids::kSerialNumber && HIWORD(wparam) == BN_CLICKED) {
        core_.OnSerialNumberClicked();
        return 0;
      }
      break;
    case WM_ERASEBKGND: {
      RECT client{};
      GetClientRect(window_, &client);
      FillRect(reinterpret_cast<HDC>(wparam), &client, ground_);
      // Nonzero tells Windows that the background is done.
      return 1;
    }
    case WM_PAINT:
      Paint();
      return 0;
    // Sent by the static controls that draw themselves, the footer's texts. The returned brush
    // fills their background and still belongs to this object, so a brush made here for each call
    // would leak.
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      const auto control = reinterpret_cast<HWND>(lparam);
      const bool small = control == notice_ || control == version_;
      SetTextColor(dc, Ref(small ? kSmallPrintColour : Foreground()));
      SetBkColor(dc, Ref(Ground()));
      return reinterpret_cast<LRESULT>(ground_);
    }
    // The serial number is the one owner-drawn button, so the control type is enough to tell it
    // from the status lines.
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      if (item.CtlType == ODT_BUTTON) {
        DrawSerialNumber(item);
      } else {
        DrawStatusLine(item);
      }
      return TRUE;
    }
    // Windows suggests a rectangle that suits the new screen. It is applied first, then Layout
    // reads the new resolution and corrects the size without moving the window.
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      Layout();
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

// BeginPaint also marks the area as painted; without it Windows would keep sending WM_PAINT. The
// child controls are not drawn here.
void Win32Console::Paint() {
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(window_, &paint);
  PutPixels(dc, logo_rect_.left, logo_rect_.top, logo_);
  HBRUSH rule = CreateSolidBrush(Ref(kRuleColour));
  FillRect(dc, &rule_rect_, rule);
  DeleteObject(rule);
  EndPaint(window_, &paint);
}

// The control's own text is the source: its first character is the mark, the second a space, and
// the words start at index 2. The whole area is filled first, so nothing of a former text shows
// through.
void Win32Console::DrawStatusLine(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT area = item.rcItem;
  FillRect(dc, &area, ground_);
  const std::wstring text = TextOf(item.hwndItem);
  if (text.empty()) return;
  const std::wstring mark = text.substr(0, 1);
  const std::wstring rest = text.size() > 2 ? text.substr(2) : std::wstring();
  // Any first character other than the check mark is drawn as a cross.
  const bool check = mark == Widen(kCheckMark);
  HGDIOBJ old = SelectObject(dc, label_font_);
  SetBkMode(dc, TRANSPARENT);
  RECT mark_box{area.left, area.top, area.left + Px(kMarkSize), area.bottom};
  if (font_has_marks_) {
    SetTextColor(dc, Ref(check ? kCheckGreen : kCrossRed));
    DrawTextW(dc, mark.c_str(), 1, &mark_box, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  } else {
    // At 96 dots per inch the mark is 16 - 2 = 14 pixels, set 1 in from the left and, in a row of
    // 22, 4 from the top.
    const int size = Px(kMarkSize) - Px(2);
    PutPixels(dc, area.left + (Px(kMarkSize) - size) / 2,
              area.top + (area.bottom - area.top - size) / 2, DrawMark(check, size));
  }
  RECT words{area.left + Px(kMarkSize + kMarkGap), area.top, area.right, area.bottom};
  SetTextColor(dc, Ref(Foreground()));
  DrawTextW(dc, rest.c_str(), static_cast<int>(rest.size()), &words,
            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
}

// Flat: the caption alone on the window's ground, a lighter ground while pressed.
void Win32Console::DrawSerialNumber(const DRAWITEMSTRUCT& item) {
  HDC dc = item.hDC;
  RECT area = item.rcItem;
  // ground_ is shared with the rest of the window, so only the brush made for the pressed state is
  // deleted.
  HBRUSH fill = (item.itemState & ODS_SELECTED) != 0 ? CreateSolidBrush(Ref(kPressed)) : ground_;
  FillRect(dc, &area, fill);
  if (fill != ground_) DeleteObject(fill);
  const std::wstring text = TextOf(item.hwndItem);
  HGDIOBJ old = SelectObject(dc, label_font_);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, Ref(Foreground()));
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
}

// The texts are stored as the controls' window texts, from which DrawStatusLine reads them back
// when the repaint requested here comes.
void Win32Console::ShowLabels(const LabelTexts& texts) {
  const std::string* lines[] = {&texts.registration, &texts.operational, &texts.cloud};
  for (int i = 0; i < 3; ++i) {
    SetWindowTextW(labels_[i], Widen(*lines[i]).c_str());
    InvalidateRect(labels_[i], nullptr, TRUE);
  }
}

// Returns after the dialog has been answered, with closed called once on either path. Both kinds
// run a message loop of their own, so posted work still reaches Handle while they are open. A
// dialog without a confirm caption is a plain notice and reports true.
void Win32Console::ShowDialog(Dialog dialog, std::function<void(bool confirmed)> closed) {
  const DialogTexts& texts = TextsOf(dialog);
  const std::wstring title = Widen(texts.title);
  const std::wstring message = Widen(texts.message);
  if (texts.confirm.empty()) {
    MessageBoxW(window_, message.c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
    closed(true);
    return;
  }
  // A message box cannot caption its buttons "Close" and "Cancel"; a task dialog can. Escape and
  // the dialog's own close button answer "Cancel".
  const std::wstring confirm = Widen(texts.confirm);
  const std::wstring dismiss = Widen(texts.dismiss);
  // These hold bare pointers into the strings above, which therefore have to live until the dialog
  // returns.
  const TASKDIALOG_BUTTON buttons[] = {{win32ids::kCloseButton, confirm.c_str()},
                                       {IDCANCEL, dismiss.c_str()}};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = window_;
  config.hInstance = instance_;
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  config.pszWindowTitle = title.c_str();
  config.pszContent = message.c_str();
  config.cButtons = 2;
  config.pButtons = buttons;
  config.nDefaultButton = win32ids::kCloseButton;
  int pressed = 0;
  const HRESULT shown = TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
  // A dialog that could not be shown counts as not confirmed.
  closed(SUCCEEDED(shown) && pressed == win32ids::kCloseButton);
}

void Win32Console::SetClipboard(const std::string& text) {
  const std::wstring wide = Widen(text);
  // The terminator is part of what the clipboard expects: ten characters take (10 + 1) * 2 = 22
  // bytes.
  const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return;
  if (void* target = GlobalLock(memory); target != nullptr) {
    std::copy_n(wide.c_str(), wide.size() + 1, static_cast<wchar_t*>(target));
    GlobalUnlock(memory);
  }
  // Fails while another program has the clipboard open. The memory is still ours at this point and
  // must be freed.
  if (!OpenClipboard(window_)) {
    GlobalFree(memory);
    return;
  }
  // Drops the former contents and makes this window the owner, which has to happen before new data
  // is set.
  EmptyClipboard();
  // Once set, the memory is the clipboard's.
  if (SetClipboardData(CF_UNICODETEXT, memory) == nullptr) GlobalFree(memory);
  CloseClipboard();
}

void Win32Console::Post(std::function<void()> fn) {
  // Queued before the message is posted, so the wake-up cannot arrive ahead of its work. Both
  // steps may be taken from any thread.
  posted_.Push(std::move(fn));
  // Only a wake-up: the work waits in our queue, which outlives the window.
  PostMessageW(window_, kRunPostedMessage, 0, 0);
}

// Ends the message loop without a WM_CLOSE, which would ask again.
void Win32Console::Quit() { PostQuitMessage(0); }

}  // namespace nimbora::console
