/*
 * Shows the agent's registration and cloud state in a small fixed-size window and keeps it
 * current. The constructor makes one blocking request, builds the widgets from the answer and
 * queues OnStarted, which either reports a failed request or starts the refresh thread. That
 * thread sends label texts to the UI thread's queue and leaves the widgets to it. One cancellable
 * context is shared by the requests and the waits, and it must be cancelled before the destructor
 * joins the thread. Closing the window only opens a question; the program ends through
 * QApplication::exit.
 */
#include "cmd/console/console.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDate>
#include <QDateTime>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "cmd/console/theme.h"

namespace nimbora::console {
namespace {

constexpr int kWidth = 550;
constexpr int kHeight = 420;
constexpr QSize kLogoMinimum{200, 100};
constexpr RGBA kRuleColour{70, 75, 80, 255};
// The footer's small print: quieter than the status lines, still legible on the dark ground.
constexpr RGBA kSmallPrintColour{160, 165, 170, 255};
constexpr int kSmallPrintPixels = 11;

// The top-level window: asks before it lets itself be closed.
class Window : public QWidget {
 public:
  explicit Window(std::function<void()> on_close_request)
      : on_close_request_(std::move(on_close_request)) {}

 protected:
  // The close is refused in every case. The callback only opens a dialog and returns, so the
  // window stays until the application itself exits.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    on_close_request_();
  }

 private:
  std::function<void()> on_close_request_;
};

// The logo, drawn as large as its area allows without changing its proportions.
class Logo : public QWidget {
 public:
  Logo() : image_(":/logomark.png") { setMinimumSize(kLogoMinimum); }
  QSize sizeHint() const override { return kLogoMinimum; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // For example, a 400x100 image in a 200x100 area is scaled to 200x50 and drawn at (0, 25),
    // centred in the space left over.
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                       fitted);
    painter.drawImage(target, image_);
  }

 private:
  QImage image_;
};

// A plain widget does not paint its palette's window colour unless autofill is on. The result has
// no parent yet; the layout it is added to gives it one.
QWidget* FilledArea(RGBA colour) {
  auto* area = new QWidget;
  area->setAutoFillBackground(true);
  QPalette palette = area->palette();
  palette.setColor(QPalette::Window, ToQColor(colour));
  area->setPalette(palette);
  return area;
}

QLabel* SmallPrint(const QString& text) {
  auto* label = new QLabel(text);
  // Plain text keeps Qt from reading markup into the string, part of which comes from the agent.
  label->setTextFormat(Qt::PlainText);
  QFont font = label->font();
  font.setPixelSize(kSmallPrintPixels);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, ToQColor(kSmallPrintColour));
  label->setPalette(palette);
  return label;
}

// An empty box inside the theme's padding: a fixed gap.
QWidget* Gap(int padding) {
  auto* gap = new QWidget;
  gap->setFixedHeight(2 * padding);
  return gap;
}

// The box deletes itself once closed, so callers must not use the pointer after that. If it is
// still open when the window goes, the parent takes it along.
QMessageBox* Dialog(QMessageBox::Icon icon, const QString& title, const QString& text,
                    QWidget& window) {
  auto* box = new QMessageBox(icon, title, text, QMessageBox::NoButton, &window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  return box;
}

// Waits until `when`; false when the context was cancelled first.
bool WaitUntil(const runtime::Context& ctx, runtime::Clock::time_point when) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
  };
  // The context may run its callback after the registration is gone; it holds the waiter.
  auto waiter = std::make_shared<Waiter>();
  // The registration is held until the function returns, so a cancellation during the wait can
  // reach the waiter.
  const auto registration = ctx.OnCancel([waiter](const Error&) {
    {
      // The flag is set under the mutex, so the change cannot fall between the waiter's check and
      // its sleep and be missed.
      std::lock_guard lock(waiter->mutex);
      waiter->cancelled = true;
    }
    waiter->wake.notify_all();
  });
  std::unique_lock lock(waiter->mutex);
  // The predicate filters out spurious wakeups; the wait ends at the deadline or on cancellation,
  // whichever comes first.
  waiter->wake.wait_until(lock, when, [&] { return waiter->cancelled; });
  return !waiter->cancelled;
}

}  // namespace

// The status has no separate operational flag: the second line repeats the registration.
// Registered but not connected gives check, check, cross, and a default status gives three
// crosses.
LabelTexts LabelTextsFor(const client::Status& status) {
  return {
      status.IsRegistered ? QStringLiteral("\u2705 Probe is registered")
                          : QStringLiteral("\u274C Probe is not registered"),
      status.IsRegistered ? QStringLiteral("\u2705 Probe is operational")
                          : QStringLiteral("\u274C Probe is not operational"),
      status.IsConnected ? QStringLiteral("\u2705 Probe is cloud connected")
                         : QStringLiteral("\u274C Probe is not cloud connected"),
  };
}

void LogLine(std::string_view message) {
  const std::string stamp =
      QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")).toStdString();
  // The line is joined first and written with one insertion, then flushed at once.
  std::cerr << stamp + " " + std::string(message) + "\n" << std::flush;
}

// The finished signal also fires when the box is dismissed without its button, so the application
// ends either way. open() returns immediately, and the dialog lives on in the event loop.
void ShowServiceNotRunningDialog(QApplication& app, QWidget& window) {
  auto* box = Dialog(QMessageBox::Information, QStringLiteral("Agent Unavailable"),
                     QStringLiteral("The console could not reach the Nimbora agent.\n\n"
                                    "Please make sure it is running and try again."),
                     window);
  box->setStandardButtons(QMessageBox::Ok);
  // exit, not quit: quit would first ask the window to close, and the window asks back.
  QObject::connect(box, &QDialog::finished, &app, [] { QApplication::exit(0); });
  box->open();
}

Console::Console(QApplication& app, Settings settings) : app_(app), settings_(std::move(settings)) {
  std::tie(ctx_, cancel_) = runtime::WithCancel(runtime::Context::Background());
  ApplyTheme(app_);
  window_ = std::make_unique<Window>([this] { AskToClose(); });
  window_->setWindowTitle(QStringLiteral("Nimbora Console"));

  // The window shows what the agent said before it appears.
  if (auto status = settings_.fetch(ctx_)) {
    first_status_ = std::move(*status);
  } else {
    // The failure is only noted, because no event loop runs yet to serve a dialog. The first
    // status stays at its default, so the window is still built, with negative labels and an empty
    // serial number.
    start_failed_ = true;
  }

  const LabelTexts off = LabelTextsFor(client::Status{});
  registration_ = new QLabel(off.registration);
  operational_ = new QLabel(off.operational);
  cloud_ = new QLabel(off.cloud);
  for (QLabel* label : {registration_, operational_, cloud_}) label->setTextFormat(Qt::PlainText);
  SetLabels(LabelTextsFor(first_status_));

  // Read after ApplyTheme, so the spacing is that of the style then in force.
  const int padding = window_->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing);

  auto* labels = new QWidget;
  auto* labels_box = new QVBoxLayout(labels);
  labels_box->setContentsMargins(0, 0, 0, 0);
  labels_box->setSpacing(padding);
  for (QLabel* label : {registration_, operational_, cloud_}) labels_box->addWidget(label);

  auto* centre = new QVBoxLayout;
  centre->setSpacing(padding);
  centre->addWidget(new Logo, 0, Qt::AlignHCenter);
  centre->addWidget(Gap(padding));
  centre->addWidget(labels, 0, Qt::AlignHCenter);
  centre->addStretch(1);
  centre->addWidget(Gap(padding));

  // Serial number and version come from the first request and stay as they are; a refresh changes
  // only the three status labels.
  auto* serial = new QPushButton(QString::fromStdString(first_status_.ProbeSerialNo));
  serial->setFlat(true);
  // The tests look the button up by this name.
  serial->setObjectName(QStringLiteral("serialNumber"));
  QObject::connect(serial, &QPushButton::clicked, window_.get(), [this] { CopySerialNumber(); });

  auto* right = new QHBoxLayout;
  right->setSpacing(padding);
  right->addWidget(
      SmallPrint(QStringLiteral("v%1").arg(QString::fromStdString(first_status_.ProbeVersion))));
  right->addWidget(new QLabel(QStringLiteral("\u2022")));
  right->addWidget(serial);

  auto* rule = FilledArea(kRuleColour);
  rule->setFixedHeight(1);
  auto* footer_row = new QHBoxLayout;
  footer_row->setSpacing(padding);
  footer_row->addWidget(SmallPrint(
      QStringLiteral("\u00A9 %1 Nimbora. All rights reserved.").arg(QDate::currentDate().year())));
  footer_row->addStretch(1);
  footer_row->addLayout(right);
  auto* footer = new QWidget;
  auto* footer_box = new QVBoxLayout(footer);
  footer_box->setContentsMargins(padding, padding, padding, padding);
  footer_box->setSpacing(padding);
  footer_box->addWidget(rule);
  footer_box->addLayout(footer_row);

  auto* content = new QWidget;
  auto* outer = new QVBoxLayout(content);
  outer->setSpacing(0);
  // The stretch factor gives spare height to the centre, which holds the footer at the bottom
  // edge.
  outer->addLayout(centre, 1);
  outer->addWidget(footer);

  auto* stack = new QStackedLayout(window_.get());
  // Both layers are visible at once: the filled background and the content over it. Making the
  // content current raises it; otherwise the background, added first, would stay on top.
  stack->setStackingMode(QStackedLayout::StackAll);
  stack->addWidget(FilledArea(hexToRGBA("#2C3137")));
  stack->addWidget(content);
  stack->setCurrentWidget(content);
  window_->setFixedSize(kWidth, kHeight);

  // A zero timer fires only once the event loop runs, which is after Run has shown the window.
  QTimer::singleShot(0, window_.get(), [this] { OnStarted(); });
  // Covers each way the application may quit, not just the close dialog.
  QObject::connect(&app_, &QCoreApplication::aboutToQuit, window_.get(), [this] {
    LogLine("App stopping, cancelling background context");
    cancel_();
  });
}

// The cancel must precede the join, or the join could wait out a slow request or a full period. It
// is repeated here for a console that is destroyed without Run. The window member outlives this
// body, so the thread's posts have a valid target until it ends.
Console::~Console() {
  cancel_();
  if (refresh_.joinable()) refresh_.join();
}

int Console::Run() {
  window_->show();
  const int status = QApplication::exec();
  cancel_();
  return status;
}

void Console::OnStarted() {
  if (start_failed_) {
    QMetaObject::invokeMethod(
        window_.get(), [this] { ShowServiceNotRunningDialog(app_, *window_); },
        Qt::QueuedConnection);
    // No thread is started after a failed first request, so the destructor finds nothing to join.
    return;
  }
  refresh_ = std::thread([this] { Refresh(); });
}

// Runs beside the UI thread and touches no widget: every change goes through the UI thread's
// queue, and nothing waits for it there.
void Console::Refresh() {
  // Each turn requests first, then waits for the tick, then publishes. With the 5 s default, an
  // answer fetched at 0 s is shown at 5 s, while a failure is reported without waiting for the
  // tick.
  const auto period = settings_.period;
  auto next_tick = runtime::Clock::now() + period;
  for (;;) {
    auto status = settings_.fetch(ctx_);
    // A cancelled request also ends up here; the check after the loop tells it from a real
    // failure.
    if (!status) break;
    if (!WaitUntil(ctx_, next_tick)) return;
    // Ticks missed while a request was slow are not made up.
    while (next_tick <= runtime::Clock::now()) next_tick += period;
    QMetaObject::invokeMethod(
        window_.get(), [this, texts = LabelTextsFor(*status)] { SetLabels(texts); },
        Qt::QueuedConnection);
  }
  // During shutdown a failed request is expected, so no dialog is shown for it.
  if (ctx_.Done()) return;
  QMetaObject::invokeMethod(
      window_.get(), [this] { ShowServiceNotRunningDialog(app_, *window_); }, Qt::QueuedConnection);
}

// Sets widget text, so it must run on the UI thread; Refresh reaches it through the queue.
void Console::SetLabels(const LabelTexts& texts) {
  registration_->setText(texts.registration);
  operational_->setText(texts.operational);
  cloud_->setText(texts.cloud);
}

// The question opens without blocking, so refreshes go on behind it.
void Console::AskToClose() {
  auto* box = Dialog(QMessageBox::Question, QStringLiteral("Close Console"),
                     QStringLiteral("Do you want to close the Nimbora console."), *window_);
  QPushButton* close = box->addButton(QStringLiteral("Close"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box->setDefaultButton(close);
  QObject::connect(box, &QDialog::finished, window_.get(), [this, box, close] {
    // The signal fires for any way of dismissing the box. Only the Close button leads on; Cancel
    // or Escape leaves the console running.
    if (box->clickedButton() != close) return;
    LogLine("Window closed, shutting down console");
    cancel_();
    QApplication::exit(0);
  });
  box->open();
}

// Copies the stored serial number, the same string the button was captioned with.
void Console::CopySerialNumber() {
  QGuiApplication::clipboard()->setText(QString::fromStdString(first_status_.ProbeSerialNo));
  auto* box = Dialog(QMessageBox::Information, QStringLiteral("Copied"),
                     QStringLiteral("Serial number copied to clipboard."), *window_);
  box->setStandardButtons(QMessageBox::Ok);
  box->open();
}

}  // namespace nimbora::console
