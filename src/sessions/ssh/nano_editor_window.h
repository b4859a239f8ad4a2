#pragma once
// A small nano-like editor of one remote text file: Ctrl+O writes it out,
// Ctrl+X leaves, the status bar shows the keys and the state. Reading and
// writing wait on the server, so they run on a worker while the text area is
// locked and the status bar says so; the results come back to the UI thread.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

class QCloseEvent;
class QEvent;
class QLabel;
class QPlainTextEdit;
class SftpChannel;

namespace remote_text {

// The whole file, decoded as UTF-8. Throws with a text for the user when the
// file cannot be read or is not valid UTF-8.
QString load(SftpChannel& sftp, const std::string& path);

// Writes text as UTF-8. Where a rename keeps what the file is (see
// SftpChannel::plan_replace), the bytes go to a temporary file in the file's
// folder, which takes the file's mode and then replaces it, so a half-written
// file is never seen. The replacement is atomic where the server offers
// "posix-rename@openssh.com" (it runs on a channel of its own, which that
// request needs); otherwise the old file is removed first, and if the rename
// then fails the error names the temporary file that holds the text. A link
// that ends such a save early leaves the old file as it was. Otherwise (a
// folder the user cannot write, another owner or group, hard links) the text
// is written into the file itself and a failure says what the file holds.
// A link at path is saved through. Throws on failure.
// posix_rename false takes the second way even where the server offers the first.
void save(SftpChannel& sftp, const std::string& path, const std::string& utf8,
          bool posix_rename = true);

}  // namespace remote_text

class NanoEditorWindow : public QWidget {
  public:
    // Owned by master, modal; shows itself at once and reads the file on a
    // worker. A file that cannot be read shows the error and closes the window.
    NanoEditorWindow(QWidget* master, std::shared_ptr<SftpChannel> sftp_client,
                     std::string file_path);
    ~NanoEditorWindow() override;

    void load_file_content();
    void on_text_modified(QEvent* = nullptr);
    // Ctrl+O. Starts the write; then_close closes the window once it ended,
    // whatever the result.
    void save_file(QEvent* = nullptr) { save(false); }
    // Ctrl+X and the close button.
    void close_window(QEvent* = nullptr);

    bool is_modified() const { return is_modified_; }
    // True while a read or a write runs.
    bool busy() const { return busy_; }
    const std::string& path() const { return path_; }
    QPlainTextEdit* text_area() const { return text_area_; }
    QLabel* status_bar() const { return status_bar_; }

    static QString status_plain();
    static QString status_modified();
    static QString status_saved();
    static QString status_reading();
    static QString status_writing();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void save(bool then_close);
    void set_busy(bool busy, const QString& status);
    void show_state();
    void close_now();
    // Asks about unsaved changes; true when the window may close right away.
    bool may_close_now();

    std::shared_ptr<SftpChannel> sftp_;
    std::string path_;
    QPointer<QWidget> master_;
    bool is_modified_ = false;
    bool busy_ = false;
    bool loaded_ = false;
    bool closing_ = false;
    QPlainTextEdit* text_area_ = nullptr;
    QLabel* status_bar_ = nullptr;
};
