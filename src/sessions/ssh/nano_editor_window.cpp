/*
 * Edits one remote text file over SFTP in a small modal window with two nano-style keys. The
 * remote_text functions do the blocking transfer on a worker, and their outcome comes back to the
 * window as a text or an error string. busy_ locks the text and refuses saving and closing while a
 * transfer runs, loaded_ keeps a save from running before there is a text, and is_modified_
 * decides whether closing asks first. Ctrl+X and the window's close button both go through
 * may_close_now, while close_now skips the question.
 */
#include "sessions/ssh/nano_editor_window.h"

#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QStringDecoder>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <filesystem>
#include <random>

#include "common/message_box.h"
#include "common/own_undo_keys.h"
#include "common/palette.h"
#include "common/paths.h"
#include "common/post_to_ui.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "protocols/ssh/sftp_channel.h"
#include "protocols/ssh/ssh_connection.h"
#include "sessions/ssh/window_centring.h"

// ---------------------------------------------------------------------------
// Reading and writing the remote file
// ---------------------------------------------------------------------------

namespace remote_text {

namespace {

// Gives "." for "notes.txt", "/" for "/notes.txt" and "/etc" for "/etc/hosts". The root needs its
// own case, since cutting before the slash at position 0 would leave an empty string.
std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Builds a hidden name beside the target, so the later rename stays within one folder.
// "/etc/hosts" gives "/etc/.hosts.tovarin-", 16 random hex digits and ".tmp". For a file in the
// root the folder is dropped, so the name begins with "/." and not "//.".
std::string temporary_name(const std::string& target) {
    std::random_device rd;
    // Two 32-bit numbers of 8 hex digits each, and the terminating zero.
    char tag[17];
    std::snprintf(tag, sizeof tag, "%08x%08x", rd(), rd());
    const std::string folder = folder_of(target);
    return (folder == "/" ? "" : folder) + "/." + name_of(target) + ".tovarin-" + tag + ".tmp";
}

}  // namespace

QString load(SftpChannel& sftp, const std::string& path) {
    const std::string bytes = sftp.read_file(path);
    // A byte-order mark stays part of the text, so a save writes it back.
    QStringDecoder decode(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    QString text = decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    // Invalid bytes would show as replacement characters, and a later save would write those over
    // the original bytes, so such a file is refused as a whole.
    if (decode.hasError())
        throw SshError(path + ": not valid UTF-8 text; the editor opens UTF-8 files only");
    return text;
}

// Writes the text beside the target and renames it into place, so a transfer that breaks off
// leaves the old file whole; only a file that plan_replace marks in_place is written directly.
// With posix_rename false the remove-and-rename way is taken even if the server offers the
// extension. Blocks on the network and throws on failure.
void save(SftpChannel& session_sftp, const std::string& path, const std::string& utf8,
          bool posix_rename) {
    // posix-rename reads its own answer from the channel, so the whole save
    // runs on a channel of its own that nothing else uses meanwhile.
    std::shared_ptr<SftpChannel> own = session_sftp.connection()->open_sftp();
    SftpChannel& sftp = *own;

    // A link is saved through: the file it points at is written, the link stays.
    const SftpReplacePlan plan = sftp.plan_replace(path);
    if (plan.in_place) {
        // A rename would change its owner, group or links, or the folder
        // takes no new file: the text goes into the file itself.
        sftp.write_in_place(plan.target, utf8, plan.size);
        own->close();
        return;
    }
    const std::string& target = plan.target;
    // An existing file keeps its permissions; a new one gets 0644.
    const uint32_t mode = plan.exists ? plan.mode : 0644;

    const std::string temporary = temporary_name(target);
    bool old_removed = false;
    try {
        // A fresh file, the user's alone until it takes the target's mode.
        sftp.write_file(temporary, utf8, 0600, true);
        // The mode given at creation passes the server's umask; set it as it was.
        sftp.chmod(temporary, mode);
        // This extension replaces an existing target in one step, so the name refers to either the
        // old or the new file at every moment.
        if (posix_rename && sftp.has_extension("posix-rename@openssh.com", "1")) {
            sftp.posix_rename(temporary, target);
        } else {
            // A plain rename refuses an existing name. Between the removal and
            // the rename no file has the name; the text is then in temporary.
            if (sftp.exists(target)) {
                sftp.remove(target);
                old_removed = true;
            }
            sftp.rename(temporary, target);
        }
    } catch (const std::exception& e) {
        // Once the old file is removed, the temporary one holds the only copy on the server, so it
        // is kept and its name goes into the message. In the other cases the target still stands
        // and the temporary file is only litter.
        if (old_removed)
            throw SshError(std::string(e.what()) + " (the new text is kept in " + temporary + ")");
        try {
            sftp.remove(temporary);
        } catch (const std::exception&) {
            // The link is gone; the temporary file stays behind, the old file is whole.
        }
        // The inner handler has ended by now, so this passes on the first failure and not one from
        // the clean-up.
        throw;
    }
    own->close();
}

}  // namespace remote_text

// ---------------------------------------------------------------------------
// The window
// ---------------------------------------------------------------------------

namespace {

// The text area leaves Ctrl+X (cut) and Ctrl+O to the window's shortcuts,
// and takes Ctrl+Y as redo beside the platform's own redo key.
class NanoKeys : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            auto* text = qobject_cast<QPlainTextEdit*>(watched);
            // The keypad flag is masked out, and Ctrl must then be the only modifier: Ctrl+Shift+Y
            // is left to the text area. The key is consumed even when the text is read-only.
            if (text && k->key() == Qt::Key_Y &&
                (k->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
                if (!text->isReadOnly()) text->redo();
                return true;
            }
            return false;
        }
        // Qt offers a key to the focused widget as a ShortcutOverride before it tries the
        // shortcuts; a widget that accepts it gets the key as ordinary input. Leaving the event
        // ignored and returning true keeps the text area from claiming Ctrl+X as its cut key, so
        // the window's QShortcut fires.
        if (e->type() != QEvent::ShortcutOverride) return false;
        auto* k = static_cast<QKeyEvent*>(e);
        if ((k->modifiers() & Qt::ControlModifier) &&
            (k->key() == Qt::Key_X || k->key() == Qt::Key_O)) {
            e->ignore();
            return true;
        }
        return false;
    }
};

}  // namespace

QString NanoEditorWindow::status_plain() {
    return QStringLiteral("^X Exit  |  ^O Write Out");
}
QString NanoEditorWindow::status_modified() {
    return QStringLiteral("*modified* ^X Exit  |  ^O Write Out");
}
QString NanoEditorWindow::status_saved() {
    return QStringLiteral("[ Saved ]  ^X Exit  |  ^O Write Out");
}
QString NanoEditorWindow::status_reading() {
    return QStringLiteral("[ Reading... ]");
}
QString NanoEditorWindow::status_writing() {
    return QStringLiteral("[ Writing... ]");
}

NanoEditorWindow::NanoEditorWindow(QWidget* master, std::shared_ptr<SftpChannel> sftp_client,
                                   std::string file_path)
    : QWidget(master, Qt::Window),
      sftp_(std::move(sftp_client)),
      path_(std::move(file_path)),
      master_(master) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("nano_editor"));
    const auto slash = path_.find_last_of('/');
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    setWindowTitle(QStringLiteral("Nano Editor - ") + qs(name));
    resize(800, 600);
    setStyleSheet(QStringLiteral("NanoEditorWindow{background:%1;}").arg(BACKGROUND_COLOR));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, color(BACKGROUND_COLOR));
    setPalette(pal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    text_area_ = new QPlainTextEdit(this);
    text_area_->setFrameShape(QFrame::NoFrame);
    text_area_->setFont(app_font(FONT_SIZE + 1));
    text_area_->setUndoRedoEnabled(true);
    // Ctrl+Z and Ctrl+Y here undo and redo the typing, not the recycle bin.
    keep_own_undo_keys(text_area_);
    text_area_->setStyleSheet(
        QStringLiteral("QPlainTextEdit{background:black;color:%1;}").arg(FOREGROUND_COLOR));
    QPalette tp = text_area_->palette();
    tp.setColor(QPalette::Text, color(FOREGROUND_COLOR));
    tp.setColor(QPalette::Base, Qt::black);
    text_area_->setPalette(tp);
    set_accessible_name(text_area_, QStringLiteral("Text"));
    // The filter is a child of the window and is deleted with it.
    text_area_->installEventFilter(new NanoKeys(this));
    column->addWidget(text_area_, 1);

    status_bar_ = new QLabel(status_plain(), this);
    status_bar_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_bar_->setStyleSheet(
        QStringLiteral("QLabel{background:%1;color:white;}").arg(SECONDARY_COLOR));
    column->addWidget(status_bar_);

    const auto icon = resource_path("logo.ico");
    std::error_code ec;
    if (std::filesystem::exists(icon, ec))
        setWindowIcon(QIcon(QString::fromStdString(icon.string())));

    auto* write_out = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
    write_out->setContext(Qt::WindowShortcut);
    QObject::connect(write_out, &QShortcut::activated, this, [this] { save_file(); });
    auto* leave = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_X), this);
    leave->setContext(Qt::WindowShortcut);
    QObject::connect(leave, &QShortcut::activated, this, [this] { close_window(); });

    setWindowModality(Qt::ApplicationModal);
    centre_over(this, master);
    show();
    raise();
    activateWindow();
    // Last, because it needs both the text area and the status bar. The window is already on
    // screen, empty and locked, while the file is read.
    load_file_content();
}

NanoEditorWindow::~NanoEditorWindow() = default;

// Read-only and disabled together mean that the text cannot change while a worker runs, so what a
// save has written is still what the window shows when it ends. An empty status leaves the bar's
// text as it is.
void NanoEditorWindow::set_busy(bool busy, const QString& status) {
    busy_ = busy;
    text_area_->setReadOnly(busy);
    text_area_->setEnabled(!busy);
    if (!status.isEmpty()) status_bar_->setText(status);
}

void NanoEditorWindow::show_state() {
    status_bar_->setText(is_modified_ ? status_modified() : status_plain());
}

void NanoEditorWindow::load_file_content() {
    set_busy(true, status_reading());
    // The worker gets its own copies of the channel pointer and the path, so it does not touch the
    // window, which may be gone before the transfer ends.
    std::shared_ptr<SftpChannel> sftp = sftp_;
    std::string path = path_;
    struct Loaded {
        QString text, error;
    };
    run_guarded(
        QPointer<NanoEditorWindow>(this),
        [sftp, path] {
            Loaded r;
            try {
                if (!sftp) throw SshError("No SFTP channel.");
                r.text = remote_text::load(*sftp, path);
            } catch (const std::exception& e) {
                r.error = QString::fromUtf8(e.what());
                // An empty error string means success to the code that receives the result, so an
                // exception without a text must be given one.
                if (r.error.isEmpty()) r.error = QStringLiteral("unknown error");
            }
            return r;
        },
        [](NanoEditorWindow& window, const Loaded& r) {
            // A box below runs a nested loop, in which the window may go.
            QPointer<NanoEditorWindow> self(&window);
            const QString& text = r.text;
            const QString& error = r.error;
            if (!error.isEmpty()) {
                dialogs::error(self, QStringLiteral("Error"),
                               QStringLiteral("Could not read file: ") + error);
                // busy_ is still true here, so an ordinary close would be refused by
                // may_close_now; close_now gets past that check.
                if (self) self->close_now();
                return;
            }
            QPlainTextEdit* area = self->text_area_;
            area->setPlainText(text);
            // Undo begins at the loaded text and cannot go back to the empty area before it.
            area->document()->clearUndoRedoStacks();
            area->document()->setModified(false);
            // Connected only after the text is in and the flag is cleared, so that loading does
            // not count as a change by the user.
            QObject::connect(area, &QPlainTextEdit::modificationChanged, self.data(),
                             [w = self.data()](bool changed) {
                                 if (changed) w->on_text_modified();
                             });
            self->loaded_ = true;
            self->set_busy(false, status_plain());
            area->moveCursor(QTextCursor::Start);
            area->setFocus(Qt::OtherFocusReason);
        });
}

// The document's own flag serves only as a trigger; is_modified_ holds the real state. Clearing
// the flag emits the signal once more with false, which the connected lambda ignores, so this does
// not call itself. It also means that a save has only is_modified_ to reset.
void NanoEditorWindow::on_text_modified(QEvent*) {
    if (!is_modified_) {
        is_modified_ = true;
        if (!busy_) status_bar_->setText(status_modified());
    }
    // Cleared again, so the next change signals anew.
    text_area_->document()->setModified(false);
}

void NanoEditorWindow::save(bool then_close) {
    // Before the load has ended the text area is empty, and a save would write that emptiness over
    // the remote file.
    if (busy_ || !loaded_) return;
    const bool was_modified = is_modified_;
    // Taken on the UI thread before the worker starts, since widgets may not be read from another
    // thread.
    const QByteArray bytes = text_area_->toPlainText().toUtf8();
    set_busy(true, status_writing());
    std::shared_ptr<SftpChannel> sftp = sftp_;
    std::string path = path_;
    run_guarded(
        QPointer<NanoEditorWindow>(this),
        [sftp, path, bytes] {
            QString error;
            try {
                if (!sftp) throw SshError("No SFTP channel.");
                remote_text::save(*sftp, path, bytes.toStdString());
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
                if (error.isEmpty()) error = QStringLiteral("unknown error");
            }
            return error;
        },
        [then_close, was_modified](NanoEditorWindow& window, const QString& error) {
            // A box below runs a nested loop, in which the window may go.
            QPointer<NanoEditorWindow> self(&window);
            // Unlocked first and without a status, because each branch below sets the text that
            // fits its outcome. close_now also relies on nothing but closing_, so it works from
            // here.
            self->set_busy(false, {});
            if (!error.isEmpty()) {
                // A failed write leaves the changes unsaved, so the window goes back to the state
                // it had before the save.
                self->is_modified_ = was_modified;
                self->show_state();
                dialogs::error(self, QStringLiteral("Error"),
                               QStringLiteral("Failed to save file: ") + error);
                if (self && then_close) self->close_now();
                return;
            }
            self->is_modified_ = false;
            if (then_close) {
                self->close_now();
                return;
            }
            self->status_bar_->setText(status_saved());
            self->text_area_->setFocus(Qt::OtherFocusReason);
            QTimer::singleShot(2000, self.data(), [w = self.data()] {
                if (!w->busy_) w->status_bar_->setText(status_plain());
            });
        });
}

void NanoEditorWindow::close_window(QEvent*) {
    if (may_close_now()) close_now();
}

// True means that the window may close at once. False covers a running transfer, Cancel, and Yes:
// there the write has only been started, and its completion calls close_now. Unchanged text closes
// without a question.
bool NanoEditorWindow::may_close_now() {
    if (busy_) return false;
    if (!is_modified_) return true;
    const auto answer = dialogs::ask_yes_no_cancel(this, QStringLiteral("Unsaved Changes"),
                                                   QStringLiteral("Save changes before closing?"));
    if (answer == QMessageBox::Yes) {
        save(true);  // closes once the write has ended
        return false;
    }
    return answer == QMessageBox::No;
}

void NanoEditorWindow::close_now() {
    // Set before close(), so that closeEvent accepts without asking a second time.
    closing_ = true;
    close();
}

void NanoEditorWindow::closeEvent(QCloseEvent* event) {
    // The window's close button asks like Ctrl+X.
    if (closing_ || may_close_now()) {
        closing_ = true;
        event->accept();
    } else {
        // After Yes this first close is refused as well, which keeps the window alive until the
        // write has reported back; the second close then comes from close_now.
        event->ignore();
    }
}
