/*
 * Shows a local folder and a folder on an FTP server side by side. connect() creates the client,
 * and build_ui() makes the two lists and fills them. The local list is read on the spot, while the
 * remote one is fetched by a job that gathers rows and hands them back to the session. A
 * generation number lets rows from an outdated fetch be dropped. The client is held by shared
 * pointer, so a running fetch keeps it alive even after on_closing() has let go of it.
 */
#include "sessions/ftp_session.h"
#include "sessions/file_list_tree.h"

#include <sys/stat.h>

#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "common/palette.h"
#include "common/paths.h"
#include "common/ui_helpers.h"
#include "common/worker_pool.h"
#include "core/ftp_list_line.h"
#include "recycle_bin/recycle_bin_manager.h"

namespace {

// A left click in a tree counts as activity.
class ClickActivity : public QObject {
  public:
    ClickActivity(QObject* parent, std::function<void(QEvent*)> on_click)
        : QObject(parent), on_click_(std::move(on_click)) {}

  protected:
    bool eventFilter(QObject*, QEvent* ev) override {
        if (ev->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(ev)->button() == Qt::LeftButton)
            on_click_(ev);
        // The click is only observed: returning false lets it go on to the tree, which still has
        // to select the row.
        return false;
    }

  private:
    std::function<void(QEvent*)> on_click_;
};

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which bytes of non-ASCII names can be where
    // char is signed; hence the unsigned char.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

FTPSession::FTPSession(SessionContext context)
    : BaseSession(std::move(context)), local_path(home_dir()) {}

ConnectResult FTPSession::connect() {
    ftp::FtpOptions o;
    o.host = detail_text(details(), "host");
    o.port = static_cast<int>(detail_int(details(), "port").value_or(21));
    o.user = detail_text(details(), "user");
    // The customary FTP user name for a login without an account.
    if (o.user.empty()) o.user = "anonymous";
    o.password = detail_text(details(), "pass");
    o.secure = detail_bool(details(), "secure", false);
    o.timeout_s = TIMEOUT_S;
    o.ca_file = ca_file_for_tests;
    return connect_by([&] {
        auto client = std::make_shared<ftp::FtpClient>(o);
        client->connect();
        // Set only after connect() has returned. If that throws, ftp keeps its earlier value, so a
        // half-opened client is never stored there.
        ftp = client;
    });
}

void FTPSession::build_ui() {
    if (!master()) return;
    QFrame* body = start_view(QStringLiteral("ftp_body")).body;
    auto* cols = new QHBoxLayout(body);
    cols->setContentsMargins(0, 0, 0, 0);
    cols->setSpacing(2);  // 1 px on each side of the seam
    QFrame* local_pane = make_file_pane(body, QStringLiteral("Local System")).frame;
    local_tree = create_treeview(local_pane);
    name_for_session(local_tree, QStringLiteral("Local System"));
    const FilePane remote = make_file_pane(body, QStringLiteral("Remote Server"));
    QFrame* remote_pane = remote.frame;
    remote_note = new QLabel(remote_pane);
    remote_note->setObjectName(QStringLiteral("remote_note"));
    remote_note->setTextFormat(Qt::PlainText);
    remote_note->setFont(app_font(9));
    remote_note->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:%2;}").arg(CPU_WARN_COLOR, BACKGROUND_COLOR));
    remote_note->hide();
    // The header already ends in a stretch, so the note sits at the right edge of the pane.
    remote.header->addWidget(remote_note);
    remote_tree = create_treeview(remote_pane);
    name_for_session(remote_tree, QStringLiteral("Remote Server"));
    cols->addWidget(local_pane, 1);
    cols->addWidget(remote_pane, 1);

    populate_local_treeview();
    populate_remote_treeview();
}

QTreeWidget* FTPSession::create_treeview(QWidget* parent) {
    QTreeWidget* tree = make_file_list_tree(parent, false);
    // Mouse presses in a scrolling view arrive at its viewport and not at the tree itself, so the
    // filter goes there. The tree is the filter's parent and frees it.
    tree->viewport()->installEventFilter(new ClickActivity(
        tree, guarded_event([](BaseSession& s, QEvent* e) { s.update_activity(e); })));
    return tree;
}

void FTPSession::add_row(QTreeWidget* tree, const Row& row) {
    auto* item = new QTreeWidgetItem(tree, QStringList{row.name, row.size, row.type});
    item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
}

QString FTPSession::group_digits(unsigned long long n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the number of digits still to come is a multiple of three. For
        // 1234567 that is before the 2 (six left) and before the 5 (three left), giving 1,234,567.
        // The i > 0 test keeps 123456 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return QString::fromStdString(out);
}

void FTPSession::populate_local_treeview() {
    if (!local_tree) return;
    local_tree->clear();
    add_row(local_tree, {QStringLiteral(".."), QString(), QStringLiteral("Parent Directory")});

    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    // The error_code forms report failure through ec instead of throwing. An error halfway through
    // ends the loop too, and the entries read up to then are dropped below.
    for (std::filesystem::directory_iterator it(local_path, ec), end; !ec && it != end;
         it.increment(ec))
        entries.push_back(it->path());
    if (ec) entries.clear();  // a folder that cannot be listed shows only ".."
    // Upper and lower case sort together, and folders are mixed with files. Lowering works byte by
    // byte, so outside ASCII the order is that of the bytes.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return lower(a.filename().string()) < lower(b.filename().string());
    });
    for (const auto& full : entries) {
        if (!RecycleBinManager::is_safe_local_path(full)) continue;
        struct stat st {};
        // stat follows symbolic links: a link to a folder is listed as a folder, and a link whose
        // target is gone gets no row.
        if (::stat(full.c_str(), &st) != 0) continue;  // kind or size unreadable
        const QString name = QFile::decodeName(QByteArray::fromStdString(full.filename().string()));
        if (S_ISDIR(st.st_mode))
            add_row(local_tree, {name, QString(), QStringLiteral("Folder")});
        else
            add_row(local_tree, {name, group_digits(static_cast<unsigned long long>(st.st_size)),
                                  QStringLiteral("File")});
    }
}

// The server's names are only shown: no row here leads to a local path
// (were one to, it would go through core/remote_name.h).
std::optional<FTPSession::Row> FTPSession::parse_list_line(const std::string& line) {
    // Called from the listing job, which does not hold the session, so this must not touch any of
    // the session's state.
    const auto entry = ftp_list::parse_list_line(line);
    if (!entry) return std::nullopt;
    return Row{QString::fromUtf8(entry->name.data(), static_cast<qsizetype>(entry->name.size())),
               QString::fromStdString(entry->size),
               entry->folder ? QStringLiteral("Folder") : QStringLiteral("File")};
}

void FTPSession::populate_remote_treeview() {
    // Nothing is listed before connect() has succeeded or after on_closing(); rows already in the
    // tree then stay as they are.
    if (!ftp || !remote_tree) return;
    remote_tree->clear();
    add_row(remote_tree, {QStringLiteral(".."), QString(), QStringLiteral("Parent Directory")});
    if (remote_note) {
        remote_note->clear();
        remote_note->hide();
    }
    // If fill 1 is still running when fill 2 starts, the number becomes 2. Fill 1 comes back with
    // 1, no longer matches and is dropped, even when it finishes last.
    const int generation = ++remote_generation_;
    ++remote_pending_;
    struct Listing {
        std::vector<Row> rows;
        QString note;
    };
    // The job gets its own copies of the client pointer and the folder. remote_path may change and
    // the session may close while it runs without affecting the listing under way.
    run_guarded(
        weak_from_this(),
        [client = ftp, folder = remote_path] {
            Listing got;
            try {
                client->list(folder, [&](const std::string& line) {
                    // Rows collect in got, which belongs to the job; the tree is touched only by
                    // the second function, which is handed the session. Lines that do not parse
                    // are skipped.
                    if (auto row = parse_list_line(line)) got.rows.push_back(*row);
                });
            } catch (const ftp::FtpListingCut& e) {
                // A server past a limit: the rows before it stay, and the user is told.
                got.note = QString::fromUtf8(e.what());
            } catch (const std::exception&) {
                // The rows that came before the failure stay; nothing is said.
            }
            return got;
        },
        [generation](BaseSession& base, Listing got) {
            // The cast holds because the job was started with this FTPSession's own weak pointer.
            auto& s = static_cast<FTPSession&>(base);
            // Counted down before the check below, so outdated fills that return early are also
            // taken off the count.
            --s.remote_pending_;
            // A newer fill has started: this one's rows are out of date.
            if (generation != s.remote_generation_ || !s.remote_tree) return;
            for (const Row& r : got.rows) s.add_row(s.remote_tree, r);
            if (!got.note.isEmpty() && s.remote_note) {
                s.remote_note->setText(got.note);
                s.remote_note->show();
            }
        });
}

void FTPSession::on_closing() {
    set_connected(false);
    // Moving empties ftp at once, so a later populate_remote_treeview() returns early. The job's
    // copy keeps the client alive until quit() is done; if no connection was ever made, there is
    // nothing to quit.
    if (std::shared_ptr<ftp::FtpClient> client = std::move(ftp)) {
        // QUIT may wait on a slow server: never on the UI thread.
        run_unowned([client] { client->quit(); });
    }
    ftp.reset();
    report_closed();
}
