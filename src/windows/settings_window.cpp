/*
 * Shows the program's settings in a modal dialog and writes the edited values back. The
 * constructor loads one settings object, fills the fields from it and connects the buttons; save
 * puts the fields into that same object, so keys without a field here pass through unchanged. The
 * number boxes hold free text and use their range for stepping alone, which is why save parses the
 * text and can refuse it. A refusal keeps the dialog open, while Cancel closes it with nothing
 * handed to the settings manager.
 */
#include "windows/settings_window.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <algorithm>
#include <filesystem>
#include <limits>

#include "common/message_box.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"

namespace {
QString button_style(const char* background, const char* text) {
    return QStringLiteral("QPushButton{background:%1;color:%2;border:none;padding:4px 12px;}")
        .arg(QString::fromUtf8(background), QString::fromUtf8(text));
}

// Notes wrap at 400 px; their height is fixed from the wrapped text because a
// fixed-size dialog does not ask wrapped labels for their height.
QLabel* note(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    // The dialog's style sheet finds these labels by this property, through QLabel[note="true"],
    // and gives them the secondary colour and the 8 pt size.
    l->setProperty("note", true);
    QFont f = app_font(8);
    l->setFont(f);
    l->setWordWrap(true);
    // The 10000 px height is only room to wrap in; the returned rectangle is the space the text
    // takes. A text 150 px wide gets a label of 152 px, and one that fills the 400 px stays at
    // 400.
    const QRect r = QFontMetrics(f).boundingRect(QRect(0, 0, 400, 10000), Qt::TextWordWrap, text);
    l->setFixedSize(std::min(400, r.width() + 2), r.height() + 2);
    return l;
}

// Whole number in text, allowing spaces around and a sign.
std::optional<long long> whole_number(const QString& text) {
    // toLongLong clears ok for empty text, for a fraction such as 1.5 and for a number too large
    // for long long, so each of these gives nullopt, while " 12 " gives 12.
    bool ok = false;
    long long v = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return v;
}
}  // namespace

WholeNumberSpinBox::WholeNumberSpinBox(long long minimum, long long maximum, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum) {}

QString WholeNumberSpinBox::text_value() const {
    return lineEdit()->text();
}

void WholeNumberSpinBox::set_text_value(const QString& text) {
    lineEdit()->setText(text);
}

// Steps from whatever is typed and brings the result into the range: in a box of 1 to 120, a step
// down from 500 gives 499, clamped to 120. Text that is not a whole number becomes the minimum,
// whichever way the step goes.
void WholeNumberSpinBox::stepBy(int steps) {
    auto v = whole_number(text_value());
    long long next = v ? std::clamp(*v + steps, minimum_, maximum_) : minimum_;
    set_text_value(QString::number(next));
    lineEdit()->selectAll();
}

void WholeNumberSpinBox::paintEvent(QPaintEvent* event) {
    // The base class paints the frame and the buttons first; the triangles would be covered if
    // they came before it.
    QAbstractSpinBox::paintEvent(event);
    // A style sheet that restyles the box leaves its buttons without arrows:
    // a triangle in each, FOREGROUND_COLOR, SECONDARY_COLOR where the range ends.
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    const StepEnabled enabled = stepEnabled();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (const bool up : {true, false}) {
        const QRect button = style()->subControlRect(
            QStyle::CC_SpinBox, &option, up ? QStyle::SC_SpinBoxUp : QStyle::SC_SpinBoxDown, this);
        // A smaller button would leave a triangle with almost no width or height once the 2 px
        // margin is taken off.
        if (button.width() < 5 || button.height() < 3) continue;
        const bool live = isEnabled() && (enabled & (up ? StepUpEnabled : StepDownEnabled));
        // Half the base is at most 4 px, and the height is no more than that. A button 15 px wide
        // and 10 px high gets half = 4 and height = 4, so the up arrow has its tip 2 px above the
        // centre and its base 2 px below.
        const qreal half = std::min<qreal>(4.0, (button.width() - 2) / 2.0);
        const qreal height = std::min<qreal>(half, button.height() - 2.0);
        const QPointF centre = QRectF(button).center();
        const qreal tip = up ? centre.y() - height / 2 : centre.y() + height / 2;
        const qreal base = up ? centre.y() + height / 2 : centre.y() - height / 2;
        const QPointF triangle[] = {
            {centre.x() - half, base}, {centre.x() + half, base}, {centre.x(), tip}};
        painter.setBrush(color(live ? FOREGROUND_COLOR : SECONDARY_COLOR));
        painter.drawPolygon(triangle, 3);
    }
}

// Acceptable for every input keeps the base class from refusing a key, even for text that is empty
// or outside the range.
QValidator::State WholeNumberSpinBox::validate(QString&, int&) const {
    return QValidator::Acceptable;
}

void WholeNumberSpinBox::fixup(QString&) const {}

// A number outside the range can only step back towards it: with 1 to 120, 500 enables down alone
// and 0 enables up alone. Text that is no number enables both, since stepBy then goes to the
// minimum.
QAbstractSpinBox::StepEnabled WholeNumberSpinBox::stepEnabled() const {
    auto v = whole_number(text_value());
    if (!v) return StepUpEnabled | StepDownEnabled;
    StepEnabled e = StepNone;
    if (*v < maximum_) e |= StepUpEnabled;
    if (*v > minimum_) e |= StepDownEnabled;
    return e;
}

// The static is built on the first call and returned by reference, so an assignment to it replaces
// the chooser for every window of this class until it is assigned again. Both browse methods fetch
// it afresh on each click.
SettingsWindow::DirectoryChooser& SettingsWindow::directory_chooser() {
    static DirectoryChooser chooser = [](QWidget* owner, const QString& title,
                                         const QString& start) {
        return dialogs::choose_directory(owner, title, start);
    };
    return chooser;
}

// Settings are loaded before any field is made, because the fields and build_session_logs_group
// read their first values from them. The manager is kept as a plain pointer and used again by
// save, so it must outlive the window.
SettingsWindow::SettingsWindow(QWidget* owner, SettingsManager* manager,
                               std::function<void()> changed)
    : QDialog(owner), settings_manager(manager), on_settings_changed(std::move(changed)) {
    // Closing destroys the object, so it has to be created with new and its pointer not used after
    // close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Settings"));
    setWindowModality(Qt::ApplicationModal);
    const auto logo = resource_path("logo.ico");
    std::error_code ec;
    if (std::filesystem::exists(logo, ec)) setWindowIcon(QIcon(qs(logo.string())));
    setStyleSheet(
        QStringLiteral(
            "*{font-family:'%5';font-size:%6pt;}"
            "QDialog{background:%1;}"
            "QLabel{color:%2;}"
            "QLabel[note=\"true\"]{color:%3;font-size:8pt;}"
            "QGroupBox{color:%2;border:1px solid %3;margin-top:8px;padding:14px 8px 8px 8px;}"
            "QGroupBox::title{subcontrol-origin:margin;left:8px;padding:0 3px;}"
            "QCheckBox{color:%3;}"
            "QCheckBox:hover{color:%2;}"
            "QCheckBox::indicator{background:%4;border:1px solid %3;width:12px;height:12px;}"
            "QCheckBox::indicator:checked{background:%2;}"
            "QLineEdit,QAbstractSpinBox{background:%4;color:%2;border:none;padding:2px;}"
            // The box paints its own arrows (WholeNumberSpinBox::paintEvent).
            "QAbstractSpinBox::up-button,QAbstractSpinBox::down-button{subcontrol-origin:border;"
            "width:16px;background:%4;border:none;border-left:1px solid %3;}"
            "QAbstractSpinBox::up-button{subcontrol-position:top right;}"
            "QAbstractSpinBox::down-button{subcontrol-position:bottom right;}"
            "QAbstractSpinBox::up-button:pressed,QAbstractSpinBox::down-button:pressed{"
            "background:%1;}"
            "QAbstractSpinBox::up-arrow,QAbstractSpinBox::down-arrow{image:none;width:0px;"
            "height:0px;}")
            .arg(BACKGROUND_COLOR, FOREGROUND_COLOR, SECONDARY_COLOR, BUTTON_COLOR,
                 app_font(FONT_SIZE).family(), QString::number(FONT_SIZE)));

    setFont(app_font(FONT_SIZE));
    settings = settings_manager ? settings_manager->load_settings() : Settings::object();

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
    int row = 0;
    // Each call fills a grid row of its own and moves row on, so two calls in sequence add up: 10
    // and 10 give 20 px.
    auto space = [&](int px) { grid->addItem(new QSpacerItem(0, px), row++, 0); };

    download_dir_var = new QLineEdit(qs(settings_download_dir_as_stored(settings)), this);
    // caption_label takes the field it belongs to, so the field is made first although it is
    // placed below the caption.
    grid->addWidget(caption_label(QStringLiteral("Download Directory:"), download_dir_var, this),
                    row++, 0);
    space(5);
    download_dir_var->setMinimumWidth(download_dir_var->fontMetrics().horizontalAdvance('0') * 50);
    grid->addWidget(download_dir_var, row, 0);
    browse_button = new QPushButton(QStringLiteral("Browse..."), this);
    browse_button->setStyleSheet(button_style(SECONDARY_COLOR, "white"));
    // A QDialog makes its push buttons auto-default, and Enter in a text field would then press
    // one. All four buttons here turn that off.
    browse_button->setAutoDefault(false);
    auto* browse_cell = new QHBoxLayout;
    browse_cell->setContentsMargins(5, 0, 0, 0);
    browse_cell->addWidget(browse_button);
    grid->addLayout(browse_cell, row++, 1);
    space(10);

    space(10);
    recycle_bin_enabled_var = new QCheckBox(QStringLiteral("Enable Recycle Bin"), this);
    recycle_bin_enabled_var->setChecked(settings_recycle_bin_enabled(settings));
    grid->addWidget(recycle_bin_enabled_var, row++, 0, 1, 2, Qt::AlignLeft);
    space(10);
    grid->addWidget(
        note(QStringLiteral("If disabled, files will be deleted permanently after confirmation."),
             this),
        row++, 0, 1, 2);
    space(15);

    space(10);
    auto_idle_enabled_var = new QCheckBox(QStringLiteral("Enable Automatic Idle Mode"), this);
    auto_idle_enabled_var->setChecked(settings_auto_idle_enabled(settings));
    grid->addWidget(auto_idle_enabled_var, row++, 0, 1, 2, Qt::AlignLeft);
    grid->addWidget(
        note(QStringLiteral("Automatically puts inactive sessions into a low-resource idle state."),
             this),
        row++, 0, 1, 2);
    space(15);

    space(5);
    idle_timeout_var = new WholeNumberSpinBox(1, 120, this);
    grid->addWidget(
        caption_label(QStringLiteral("Idle Timeout (minutes):"), idle_timeout_var, this), row++, 0,
        1, 2);
    space(5);
    idle_timeout_var->set_text_value(QString::number(settings_idle_timeout_minutes(settings)));
    idle_timeout_var->setFixedWidth(idle_timeout_var->fontMetrics().horizontalAdvance('0') * 8 +
                                    24);
    grid->addWidget(idle_timeout_var, row++, 0, Qt::AlignLeft);
    grid->addWidget(note(QStringLiteral("A session will enter idle mode after this period of "
                                        "inactivity if auto-idle is enabled."),
                         this),
                    row++, 0, 1, 2);
    space(15);

    using Full = FullTerminalSettings;
    // save compares the typed text with the same two constants, since the box applies them to its
    // arrows alone.
    full_scrollback_var =
        new WholeNumberSpinBox(Full::MIN_SCROLLBACK_LINES, Full::MAX_SCROLLBACK_LINES, this);
    auto* scrollback_row = new QHBoxLayout;
    scrollback_row->setContentsMargins(0, 0, 0, 0);
    scrollback_row->setSpacing(8);
    // The caption is the box's accessible name.
    scrollback_row->addWidget(caption_label(QStringLiteral("Full terminal scrollback (lines):"),
                                            full_scrollback_var, this));
    scrollback_row->addWidget(full_scrollback_var);
    scrollback_row->addStretch(1);
    grid->addLayout(scrollback_row, row++, 0, 1, 2);
    full_scrollback_var->set_text_value(
        QString::number(settings_full_terminal_scrollback_lines(settings)));
    full_scrollback_var->setFixedWidth(full_scrollback_var->fontMetrics().horizontalAdvance('0') * 9 +
                                       24);
    grid->addWidget(note(QStringLiteral("Lines a full terminal keeps above its screen, up to "
                                        "1000000. New full terminals use it."),
                         this),
                    row++, 0, 1, 2);
    space(15);

    // Has to come before the connect calls, because it makes session_logs_browse_button.
    grid->addWidget(build_session_logs_group(), row++, 0, 1, 2);

    space(20);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    buttons->addStretch(1);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_button->setStyleSheet(button_style(SECONDARY_COLOR, "white"));
    cancel_button->setAutoDefault(false);
    save_button = new QPushButton(QStringLiteral("Save"), this);
    save_button->setStyleSheet(button_style(FOREGROUND_COLOR, BACKGROUND_COLOR));
    save_button->setAutoDefault(false);
    buttons->addWidget(cancel_button);
    buttons->addWidget(save_button);
    grid->addLayout(buttons, row++, 0, 1, 2);

    connect(browse_button, &QPushButton::clicked, this, [this] { browse_directory(); });
    connect(session_logs_browse_button, &QPushButton::clicked, this,
            [this] { browse_session_logs_folder(); });
    connect(save_button, &QPushButton::clicked, this, [this] { save(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { close(); });

    // show returns at once, so the constructor ends while the dialog is still open; application
    // modality keeps input from the other windows.
    show();
}

// The text now in the field is where the chooser starts, even if it was never saved. The choice
// changes only the field; settings takes it over in save.
void SettingsWindow::browse_directory() {
    const QString chosen = directory_chooser()(this, QStringLiteral("Select Download Directory"),
                                               download_dir_var->text());
    if (!chosen.isEmpty()) download_dir_var->setText(chosen);
}

// Builds the group with a grid and row counter of its own and returns it for the caller to place.
// The field pointers are kept as members because save and the browse handler read them later.
QGroupBox* SettingsWindow::build_session_logs_group() {
    const SessionLogSettings logs = settings_session_logs(settings);
    session_logs_group = new QGroupBox(QStringLiteral("Session logs"), this);
    auto* g = new QGridLayout(session_logs_group);
    g->setHorizontalSpacing(0);
    g->setVerticalSpacing(0);
    g->setColumnStretch(0, 1);
    int r = 0;
    auto space = [&](int px) { g->addItem(new QSpacerItem(0, px), r++, 0); };

    session_logs_enabled_var = new QCheckBox(QStringLiteral("Enable"), session_logs_group);
    session_logs_enabled_var->setChecked(logs.enabled);
    g->addWidget(session_logs_enabled_var, r++, 0, 1, 2, Qt::AlignLeft);
    space(8);

    session_logs_folder_var = new QLineEdit(qs(logs.folder), session_logs_group);
    g->addWidget(
        caption_label(QStringLiteral("Folder:"), session_logs_folder_var, session_logs_group), r++,
        0, 1, 2);
    space(5);
    g->addWidget(session_logs_folder_var, r, 0);
    session_logs_browse_button = new QPushButton(QStringLiteral("Browse..."), session_logs_group);
    session_logs_browse_button->setStyleSheet(button_style(SECONDARY_COLOR, "white"));
    session_logs_browse_button->setAutoDefault(false);
    // Two buttons read "Browse...": this name tells them apart.
    set_accessible_name(session_logs_browse_button,
                        QStringLiteral("Browse for the session logs folder"));
    auto* browse_cell = new QHBoxLayout;
    browse_cell->setContentsMargins(5, 0, 0, 0);
    browse_cell->addWidget(session_logs_browse_button);
    g->addLayout(browse_cell, r++, 1);
    space(8);

    session_logs_file_name_var = new QLineEdit(qs(logs.file_name), session_logs_group);
    g->addWidget(
        caption_label(QStringLiteral("File name:"), session_logs_file_name_var, session_logs_group),
        r++, 0, 1, 2);
    space(5);
    g->addWidget(session_logs_file_name_var, r++, 0, 1, 2);
    g->addWidget(note(QStringLiteral("Fields: {label} {host} {port} {protocol} {date} {time} "
                                     "{counter}"),
                      session_logs_group),
                 r++, 0, 1, 2);
    space(8);

    session_logs_time_stamps_var = new QCheckBox(QStringLiteral("Time stamps"), session_logs_group);
    session_logs_time_stamps_var->setChecked(logs.time_stamps);
    g->addWidget(session_logs_time_stamps_var, r++, 0, 1, 2, Qt::AlignLeft);
    space(8);

    constexpr long long MB = 1024 * 1024;
    session_logs_roll_over_var =
        new WholeNumberSpinBox(1, SessionLogSettings::MAX_ROLL_OVER_BYTES / MB, session_logs_group);
    auto* roll_row = new QHBoxLayout;
    roll_row->setContentsMargins(0, 0, 0, 0);
    roll_row->setSpacing(8);
    roll_row->addWidget(caption_label(QStringLiteral("Roll over at (MB):"),
                                      session_logs_roll_over_var, session_logs_group));
    roll_row->addWidget(session_logs_roll_over_var);
    roll_row->addStretch(1);
    g->addLayout(roll_row, r++, 0, 1, 2);
    // The box shows the size rounded to the nearest MB, and at least 1: 1500000 bytes show as 1,
    // because 1500000 + 524288 divided by 1048576 is 1, and 300000 bytes give 0, raised to 1. Both
    // the exact bytes and the shown text are kept, so that save can see whether the text was
    // changed.
    loaded_roll_over_bytes_ = logs.roll_over_bytes;
    loaded_roll_over_text_ = QString::number(std::max(1LL, (logs.roll_over_bytes + MB / 2) / MB));
    session_logs_roll_over_var->set_text_value(loaded_roll_over_text_);
    session_logs_roll_over_var->setFixedWidth(
        session_logs_roll_over_var->fontMetrics().horizontalAdvance('0') * 8 + 24);
    return session_logs_group;
}

void SettingsWindow::browse_session_logs_folder() {
    const QString chosen = directory_chooser()(this, QStringLiteral("Select Session Logs Folder"),
                                               session_logs_folder_var->text());
    if (!chosen.isEmpty()) session_logs_folder_var->setText(chosen);
}

// Checks the three numbers before anything reaches the manager; the first bad one shows its
// message and returns with the window open. Values put into settings before a refusal are written
// again from the fields on the next Save, and go away with the window on Cancel.
void SettingsWindow::save() {
    settings["download_dir"] = download_dir_var->text().toStdString();
    settings["recycle_bin_enabled"] = recycle_bin_enabled_var->isChecked();
    settings["auto_idle_enabled"] = auto_idle_enabled_var->isChecked();
    // Fractions are refused like any other text that is not a whole number.
    const auto minutes = whole_number(idle_timeout_var->text_value());
    if (!minutes) {
        dialogs::error(this, QStringLiteral("Invalid Input"),
                       QStringLiteral("Idle timeout must be a whole number."));
        return;
    }
    // Trimmed, so that spaces around an unchanged number do not make it look changed in the
    // comparison below.
    const QString roll_text = session_logs_roll_over_var->text_value().trimmed();
    const auto roll_mb = whole_number(roll_text);
    // Only the lower end is refused. A number above the limit passes here and is cut down to it
    // further on.
    if (!roll_mb || *roll_mb < 1) {
        dialogs::error(this, QStringLiteral("Invalid Input"),
                       QStringLiteral("Roll-over size must be a whole number of MB, 1 or more."));
        return;
    }
    const auto lines = whole_number(full_scrollback_var->text_value());
    // Unlike the roll-over size, a count above the range is refused and not clamped, so the user
    // sees the limits.
    if (!lines || *lines < FullTerminalSettings::MIN_SCROLLBACK_LINES ||
        *lines > FullTerminalSettings::MAX_SCROLLBACK_LINES) {
        dialogs::error(this, QStringLiteral("Invalid Input"),
                       QStringLiteral("Full terminal scrollback must be a whole number of lines "
                                      "from %1 to %2.")
                           .arg(FullTerminalSettings::MIN_SCROLLBACK_LINES)
                           .arg(FullTerminalSettings::MAX_SCROLLBACK_LINES));
        return;
    }
    settings["idle_timeout_minutes"] = *minutes;
    settings[FullTerminalSettings::SCROLLBACK_KEY] = *lines;
    SessionLogSettings logs;
    logs.enabled = session_logs_enabled_var->isChecked();
    // Trimming makes a field that holds spaces alone count as empty, and the default steps in
    // below.
    logs.folder = session_logs_folder_var->text().trimmed().toStdString();
    logs.file_name = session_logs_file_name_var->text().trimmed().toStdString();
    // Emptied entries mean the defaults, as the readers take them.
    if (logs.folder.empty()) logs.folder = default_session_logs_folder();
    if (logs.file_name.empty()) logs.file_name = session_log_name::DEFAULT_TEMPLATE;
    logs.time_stamps = session_logs_time_stamps_var->isChecked();
    constexpr long long MB = 1024 * 1024;
    // Text equal to the loaded one keeps the exact bytes: with 1500000 loaded and 1 shown, Save
    // stores 1500000, not 1048576. Any other text is multiplied out, so 2 gives 2097152. The cut
    // to the limit comes before the multiplication, which keeps a huge number from overflowing.
    logs.roll_over_bytes =
        roll_text == loaded_roll_over_text_
            ? loaded_roll_over_bytes_
            : std::min(*roll_mb, SessionLogSettings::MAX_ROLL_OVER_BYTES / MB) * MB;
    set_settings_session_logs(settings, logs);
    std::string error;
    if (!settings_manager || !settings_manager->save_settings(settings, &error))
        dialogs::error(this, QStringLiteral("Error"),
                       QStringLiteral("Could not save settings: %1").arg(qs(error)));
    if (on_settings_changed) on_settings_changed();
    // Comes last, since closing leads to the deletion of the window.
    close();
}
