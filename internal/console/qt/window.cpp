/*
 * Builds the console's Qt window and carries out what the toolkit-neutral core asks of a view. The
 * constructor applies the theme, fetches the first status, lays out the widgets and ties clicks,
 * start and stop to the core; Run then shows the window and blocks in the event loop. Control goes
 * both ways: Qt events call into the core, and the core answers through the labels, dialogs,
 * clipboard and Quit. Work from other threads enters through Post, as widgets may be touched only
 * on the UI thread.
 */
#include "internal/console/qt/window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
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

#include "internal/console/qt/theme.h"

namespace nimbora::console {
namespace {

constexpr QSize kLogoMinimum{kLogoMinWidth, kLogoMinHeight};

// The top-level window: asks before it lets itself be closed.
class Window : public QWidget {
 public:
  explicit Window(std::function<void()> on_close_request)
      : on_close_request_(std::move(on_close_request)) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Ignoring the event keeps the window open whatever the answer will be, because the question
    // is answered later. A confirmed close ends the event loop through Quit instead of closing the
    // window.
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
    // Fits the image into the widget and centres it. For example, a 400 by 100 image in a 200 by
    // 100 area becomes 200 by 50 and is drawn 25 pixels from the top.
    const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                       fitted);
    painter.drawImage(target, image_);
  }

 private:
  QImage image_;
};

QWidget* FilledArea(RGBA colour) {
  auto* area = new QWidget;
  // A plain child widget leaves its background unpainted by default, so without this the palette
  // colour would not show.
  area->setAutoFillBackground(true);
  QPalette palette = area->palette();
  palette.setColor(QPalette::Window, ToQColor(colour));
  area->setPalette(palette);
  return area;
}

QLabel* SmallPrint(const QString& text) {
  auto* label = new QLabel(text);
  // A label otherwise guesses the format and could read text that looks like markup as rich text.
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

}  // namespace

QString ToQString(std::string_view utf8) {
  // The length is passed because a string_view need not end in a null character.
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QtConsole::QtConsole(QApplication& app, Settings settings)
    : app_(app), core_(*this, std::move(settings)) {
  // Comes before any widget is made, and before the style is asked for its spacing below.
  ApplyTheme(app_);
  window_ = std::make_unique<Window>([this] { core_.OnCloseRequested(); });
  window_->setWindowTitle(ToQString(kWindowTitle));

  // The window shows what the agent said before it appears.
  core_.FetchFirstStatus();
  // The version and the serial number are taken from this first status once; later refreshes
  // change only the three labels.
  const client::Status& first = core_.first_status();

  // The labels start with the texts of a default status. After a failed first request the core
  // still holds that status, so they keep saying this behind the unavailable dialog.
  const LabelTexts off = LabelTextsFor(client::Status{});
  registration_ = new QLabel(ToQString(off.registration));
  operational_ = new QLabel(ToQString(off.operational));
  cloud_ = new QLabel(ToQString(off.cloud));
  for (QLabel* label : {registration_, operational_, cloud_}) label->setTextFormat(Qt::PlainText);
  ShowLabels(LabelTextsFor(first));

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
  // The stretch takes the spare height, which keeps the logo and the labels together at the top.
  centre->addStretch(1);
  centre->addWidget(Gap(padding));

  auto* serial = new QPushButton(ToQString(first.ProbeSerialNo));
  serial->setFlat(true);
  serial->setObjectName(QStringLiteral("serialNumber"));
  QObject::connect(serial, &QPushButton::clicked, window_.get(),
                   [this] { core_.OnSerialNumberClicked(); });

  auto* right = new QHBoxLayout;
  right->setSpacing(padding);
  right->addWidget(SmallPrint(ToQString(VersionText(first))));
  right->addWidget(new QLabel(ToQString(kSeparator)));
  right->addWidget(serial);

  auto* rule = FilledArea(kRuleColour);
  rule->setFixedHeight(1);
  auto* footer_row = new QHBoxLayout;
  footer_row->setSpacing(padding);
  footer_row->addWidget(SmallPrint(ToQString(NoticeText(CurrentYear()))));
  // Pushes the version and the serial number to the right edge, away from the notice on the left.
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
  outer->addLayout(centre, 1);
  outer->addWidget(footer);

  auto* stack = new QStackedLayout(window_.get());
  // StackAll shows both layers at once, where the default mode would show only the current one.
  // Making the content current raises it above the coloured area, so its button gets the clicks.
  stack->setStackingMode(QStackedLayout::StackAll);
  stack->addWidget(FilledArea(hexToRGBA(kBackgroundHex)));
  stack->addWidget(content);
  stack->setCurrentWidget(content);
  window_->setFixedSize(kWindowWidth, kWindowHeight);

  // A zero timer fires only once the event loop runs, so OnStarted comes after Run has shown the
  // window. With window_ as context, the call is dropped if the window is gone by then.
  QTimer::singleShot(0, window_.get(), [this] { core_.OnStarted(); });
  QObject::connect(&app_, &QCoreApplication::aboutToQuit, window_.get(),
                   [this] { core_.OnStopping(); });
}

QtConsole::~QtConsole() = default;

int QtConsole::Run() {
  window_->show();
  const int status = QApplication::exec();
  // Ends the refresh task once the loop has returned; after a confirmed close or OnStopping this
  // repeats a cancel, which does no harm.
  core_.Cancel();
  return status;
}

// Needs the three label pointers, so the constructor calls it only after making them.
void QtConsole::ShowLabels(const LabelTexts& texts) {
  registration_->setText(ToQString(texts.registration));
  operational_->setText(ToQString(texts.operational));
  cloud_->setText(ToQString(texts.cloud));
}

void QtConsole::ShowDialog(Dialog dialog, std::function<void(bool confirmed)> closed) {
  const DialogTexts& texts = TextsOf(dialog);
  // Only a question has a confirm text; a notice leaves it empty and gets the standard OK button.
  const bool question = !texts.confirm.empty();
  auto* box = new QMessageBox(question ? QMessageBox::Question : QMessageBox::Information,
                              ToQString(texts.title), ToQString(texts.message),
                              QMessageBox::NoButton, window_.get());
  // The box is made anew for each call and frees itself once closed, so no pointer to it may be
  // kept beyond that.
  box->setAttribute(Qt::WA_DeleteOnClose);
  QAbstractButton* confirm = nullptr;
  if (question) {
    auto* button = box->addButton(ToQString(texts.confirm), QMessageBox::AcceptRole);
    box->addButton(ToQString(texts.dismiss), QMessageBox::RejectRole);
    box->setDefaultButton(button);
    confirm = button;
  } else {
    box->setStandardButtons(QMessageBox::Ok);
    confirm = box->button(QMessageBox::Ok);
  }
  // The clicked button is compared by pointer because the result code of a custom button has no
  // documented meaning. Dismissing the close question therefore gives false, and OK on a notice
  // gives true.
  QObject::connect(
      box, &QDialog::finished, window_.get(),
      [box, confirm, closed = std::move(closed)] { closed(box->clickedButton() == confirm); });
  // Opens the box as window-modal and returns at once, so the event loop goes on delivering posted
  // label updates while it is open.
  box->open();
}

void QtConsole::SetClipboard(const std::string& text) {
  QGuiApplication::clipboard()->setText(ToQString(text));
}

void QtConsole::Post(std::function<void()> fn) {
  // The queued connection makes fn wait for the event loop even when the caller is already on the
  // UI thread. The window must exist when this is called; calls still queued when it is destroyed
  // are dropped.
  QMetaObject::invokeMethod(window_.get(), std::move(fn), Qt::QueuedConnection);
}

// exit, not quit: quit would first ask the window to close, and the window asks back.
void QtConsole::Quit() { QApplication::exit(0); }

}  // namespace nimbora::console
