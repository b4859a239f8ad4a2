/*
 * Builds the pieces of a file pane: a header row with a title and, if asked for, a path field, and
 * a three-column list below it. The list's model signals start a zero-length timer, and when it
 * fires the Size and Type columns are fitted to their texts in one go. The item delegate covers
 * what is still cut by showing the whole text as a tooltip. The path field keeps the full path
 * apart from the text it displays, and works that text out again whenever its width or focus
 * changes.
 */
#include "sessions/file_list_tree.h"

#include <QBoxLayout>
#include <QFrame>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolTip>
#include <QTreeWidget>
#include <algorithm>

#include "common/palette.h"
#include "common/ui_helpers.h"

PanePathField::PanePathField(QWidget* parent) : QLineEdit(parent) {
    setObjectName(QStringLiteral("pane_path"));
    setReadOnly(true);
    setFrame(false);
    // Reached by a click; Tab keeps moving between the controls that act.
    setFocusPolicy(Qt::ClickFocus);
    // Takes the header's spare width and gives it up first.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFont(app_font(9));
    setStyleSheet(QStringLiteral("QLineEdit{color:%1;background:%2;border:none;padding:0;"
                                 "selection-background-color:%1;selection-color:%2;}")
                      .arg(SECONDARY_COLOR, BACKGROUND_COLOR));
    setup_context_menu(this, false);
}

void PanePathField::set_path(const QString& path) {
    if (path == path_) return;
    path_ = path;
    setToolTip(path_);
    setAccessibleName(path_);
    show_path();
}

void PanePathField::show_path() {
    QString shown = path_;
    // With the focus the whole path is in the field, so a selection copies real path text and not
    // an ellipsis.
    if (!hasFocus()) {
        const QMargins m = textMargins();
        // QLineEdit keeps 2 px either side of the text and one for the cursor.
        const int room = contentsRect().width() - m.left() - m.right() - 5;
        // A very narrow field makes room negative, hence the floor of 0. With no text margins, a
        // field 200 px wide leaves 195 for the path.
        shown = fontMetrics().elidedText(path_, Qt::ElideMiddle, std::max(room, 0));
    }
    // setText drops the selection and moves the cursor, so it is skipped when nothing changes;
    // resizing a focused field then keeps what the user selected.
    if (text() != shown) setText(shown);
}

void PanePathField::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    show_path();
}

void PanePathField::focusInEvent(QFocusEvent* event) {
    // hasFocus() is already true here, so this puts in the whole path. It comes before the base
    // handler because a later setText would undo any selection made there.
    show_path();
    QLineEdit::focusInEvent(event);
}

void PanePathField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    deselect();
    show_path();
}

FilePane make_file_pane(QWidget* parent, const QString& text, bool with_path) {
    FilePane p;
    p.frame = new QFrame(parent);
    p.frame->setObjectName(QStringLiteral("file_pane"));
    p.frame->setStyleSheet(
        QStringLiteral("QFrame#file_pane{background:%1;}").arg(BACKGROUND_COLOR));
    // This stays the frame's layout, and make_file_list_tree finds it through parent->layout(): a
    // list made on the frame lands below the header.
    auto* box = new QVBoxLayout(p.frame);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    auto* header = new QWidget(p.frame);
    p.header = new QHBoxLayout(header);
    p.header->setContentsMargins(5, 2, 5, 2);
    p.title = new QLabel(text, header);
    p.title->setObjectName(QStringLiteral("pane_title"));
    p.title->setTextFormat(Qt::PlainText);
    p.title->setFont(app_font(FONT_SIZE, true));
    p.title->setStyleSheet(
        QStringLiteral("QLabel{color:%1;background:%2;}").arg(FOREGROUND_COLOR, BACKGROUND_COLOR));
    p.header->addWidget(p.title);
    if (with_path) {
        p.header->addSpacing(8);
        p.path = new PanePathField(header);
        p.header->addWidget(p.path, 1);
    } else {
        // Pushes widgets added to the header later to its right end. path stays null in this case,
        // so callers must not count on it.
        p.header->addStretch(1);
    }
    box->addWidget(header);
    return p;
}

namespace {

constexpr int SIZE_COLUMN = 1;
constexpr int TYPE_COLUMN = 2;
constexpr int SIZE_MIN = 80;
constexpr int TYPE_MIN = 100;
// The widest texts the columns widen for: a size of 17 characters
// (1,000,000,000,000), a type of 24; longer ones are cut, with a tooltip.
constexpr int SIZE_MAX_CHARS = 17;
constexpr int TYPE_MAX_CHARS = 24;

// Room the view keeps either side of a cell's text.
int cell_text_margin(const QWidget* view) {
    // One pixel is added to the style's margin on each side: a margin of 2 gives 2 * (2 + 1) = 6.
    return 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
}

// Shows a cell's text as its tooltip only while the cell cuts it.
class FileListDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
        if (!event || !view || event->type() != QEvent::ToolTip || !index.isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        QStyleOptionViewItem opt = option;
        // The option passed in does not yet hold the cell's text; this fills it in from the index,
        // along with the cell's own font.
        initStyleOption(&opt, index);
        const QRect text_rect =
            view->style()->subElementRect(QStyle::SE_ItemViewItemText, &opt, view);
        const int room = text_rect.width() - cell_text_margin(view);
        if (opt.text.isEmpty() || opt.fontMetrics.horizontalAdvance(opt.text) <= room) {
            // Takes down a tooltip left over from a neighbouring cell. Returning true marks the
            // event as handled, so no other tooltip appears for it.
            QToolTip::hideText();
            return true;
        }
        // The rectangle ties the tooltip to this cell: it goes away once the mouse leaves it.
        QToolTip::showText(event->globalPos(), opt.text, view->viewport(), option.rect);
        return true;
    }
};

// Widest text of a column. Widths follow the length closely in these
// texts, so only those near the longest are measured.
int widest_text(const QTreeWidget* tree, int column, const QFontMetrics& fm, int max_chars) {
    const int n = tree->topLevelItemCount();
    qsizetype longest = 0;
    for (int i = 0; i < n; ++i)
        longest = std::max(longest, tree->topLevelItem(i)->text(column).size());
    // One text over the limit already decides the width, so nothing is measured: a type of 30
    // characters counts as 24 zeros.
    if (longest > max_chars) return fm.horizontalAdvance(QString(max_chars, QLatin1Char('0')));
    int widest = 0;
    for (int i = 0; i < n; ++i) {
        const QString t = tree->topLevelItem(i)->text(column);
        // If the longest text has 13 characters, only those of 11 or more are measured. An empty
        // column yields 0, and the caller's minimum then applies.
        if (t.size() + 2 >= longest) widest = std::max(widest, fm.horizontalAdvance(t));
    }
    return widest;
}

}  // namespace

void fit_file_list_columns(QTreeWidget* tree) {
    if (!tree) return;
    const QFontMetrics fm(tree->font());
    const int margin = cell_text_margin(tree) + 2;
    auto fit = [&](int column, int min_width, int max_chars) {
        const int cap = fm.horizontalAdvance(QString(max_chars, QLatin1Char('0'))) + margin;
        // std::clamp needs its lower bound not to exceed the upper one. With a small font cap
        // could fall below min_width, so the larger of the two is the upper bound; the minimum
        // wins.
        const int want = std::clamp(widest_text(tree, column, fm, max_chars) + margin, min_width,
                                    std::max(cap, min_width));
        if (tree->header()->sectionSize(column) != want)
            tree->header()->resizeSection(column, want);
    };
    fit(SIZE_COLUMN, SIZE_MIN, SIZE_MAX_CHARS);
    fit(TYPE_COLUMN, TYPE_MIN, TYPE_MAX_CHARS);
}

QTreeWidget* make_file_list_tree(QWidget* parent, bool extended_selection) {
    auto* holder = new QWidget(parent);
    auto* box = new QVBoxLayout(holder);
    box->setContentsMargins(5, 5, 5, 5);
    auto* tree = new QTreeWidget(holder);
    tree->setColumnCount(3);
    tree->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Type")});
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    // Lets the view take one row's height for all of them, which spares work in long folders. It
    // holds because the style sheet below gives every item the same height.
    tree->setUniformRowHeights(true);
    tree->setAllColumnsShowFocus(true);
    tree->setSelectionMode(extended_selection ? QAbstractItemView::ExtendedSelection
                                              : QAbstractItemView::SingleSelection);
    // A bar that is always there keeps the Name column from changing width when the rows begin to
    // overflow.
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tree->setFont(app_font(9));
    // The view does not take ownership of a delegate; having the tree as its parent is what frees
    // it.
    tree->setItemDelegate(new FileListDelegate(tree));
    auto* head = tree->header();
    // Otherwise Type, the last column, would stretch as well and lose its fitted width.
    head->setStretchLastSection(false);
    head->setSectionResizeMode(0, QHeaderView::Stretch);
    // Fixed stops the user from dragging the column edge, but resizeSection still works from code,
    // and fit_file_list_columns relies on that.
    head->setSectionResizeMode(SIZE_COLUMN, QHeaderView::Fixed);
    head->setSectionResizeMode(TYPE_COLUMN, QHeaderView::Fixed);
    head->resizeSection(SIZE_COLUMN, SIZE_MIN);
    head->resizeSection(TYPE_COLUMN, TYPE_MIN);
    head->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    tree->headerItem()->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
    head->setFont(app_font(9, true));
    tree->setStyleSheet(
        QStringLiteral("QTreeWidget{background:%1;color:%2;border:none;}"
                       "QTreeWidget::item{height:22px;}"
                       "QHeaderView::section{background:%3;color:%4;border:none;padding:2px 4px;}"
                       "QHeaderView::section:hover{border:1px groove %2;}"
                       "QHeaderView::section:pressed{border:1px inset %2;}")
            .arg(BACKGROUND_COLOR, SECONDARY_COLOR, BUTTON_COLOR, FOREGROUND_COLOR));
    // Rows come in one by one: the columns are fitted once they are all in.
    auto* refit = new QTimer(tree);
    // Starting a timer that is already pending only restarts it. If 500 rows are added in one go,
    // 500 signals lead to a single fit, once control is back in the event loop.
    refit->setSingleShot(true);
    refit->setInterval(0);
    QObject::connect(refit, &QTimer::timeout, tree, [tree] { fit_file_list_columns(tree); });
    QAbstractItemModel* model = tree->model();
    auto later = [refit] { refit->start(); };
    QObject::connect(model, &QAbstractItemModel::rowsInserted, refit, later);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, refit, later);
    QObject::connect(model, &QAbstractItemModel::modelReset, refit, later);
    // Needed for texts set after their row was inserted. Fitting changes only the header's
    // sections and not the model, so it does not start the timer again.
    QObject::connect(model, &QAbstractItemModel::dataChanged, refit, later);
    box->addWidget(tree);
    // Without a parent, or with a layout that is not a box, the holder is placed in no layout and
    // the caller has to position it.
    if (auto* pbox = qobject_cast<QBoxLayout*>(parent ? parent->layout() : nullptr))
        pbox->addWidget(holder, 1);
    return tree;
}
