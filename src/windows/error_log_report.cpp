#include "windows/error_log_report.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Text document lengths are in 1/96 inch; the report is sized in points.
constexpr double PX = 96.0 / 72.0;
constexpr double CELL_SIDE_PAD_PT = 6;
// Device units of a quarter point: grid widths of the report (0.5 and
// 1 pt) are whole units, which the table layout rounds to.
constexpr int REPORT_DPI = 288;

struct Grid {
    double width_pt;
    QColor colour;
};

QTextCharFormat font_format(double point_size, bool bold, const QColor& colour = Qt::black) {
    QTextCharFormat f;
    f.setFontFamilies({QStringLiteral("Helvetica")});
    f.setFontPointSize(point_size);
    f.setFontWeight(bold ? QFont::Bold : QFont::Normal);
    f.setForeground(colour);
    return f;
}

// Margins are document lengths and need PX, so 12 pt becomes 16 units; the font sizes in
// font_format are already points and must not be scaled.
QTextBlockFormat block_format(double space_before_pt, double space_after_pt) {
    QTextBlockFormat b;
    b.setTopMargin(space_before_pt * PX);
    b.setBottomMargin(space_after_pt * PX);
    return b;
}

class ReportWriter {
  public:
    explicit ReportWriter(QTextDocument& doc) : cursor_(&doc) {}

    void paragraph(const QString& text, const QTextBlockFormat& block,
                   const QTextCharFormat& chars) {
        next_block(block, chars);
        cursor_.insertText(text, chars);
    }

    // A heading that stays on the page of the start of the table after it.
    void heading(const QString& text, const QTextBlockFormat& block, const QTextCharFormat& chars) {
        paragraph(text, block, chars);
        heading_ = cursor_.block().position();
    }

    // An empty block of fixed height, so the gap does not depend on font metrics: 24 pt gives
    // exactly 32 units.
    void spacer(double points) {
        QTextBlockFormat b;
        b.setLineHeight(points * PX, QTextBlockFormat::FixedHeight);
        QTextCharFormat tiny = font_format(1, false);
        next_block(b, tiny);
    }

    // A table of fixed column widths (points) drawn with grid lines.
    QTextTable* table(int rows, const std::vector<double>& widths, const Grid& grid) {
        QTextTableFormat f;
        f.setBorderCollapse(true);
        f.setBorder(grid.width_pt * PX);
        f.setBorderBrush(grid.colour);
        f.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        f.setCellSpacing(0);
        f.setCellPadding(0);
        f.setAlignment(Qt::AlignLeft);
        f.setMargin(0);
        // The last column takes what the others leave of the table's width:
        // a label column that must widen for its text then keeps the table
        // inside the page instead of pushing its right edge off it.
        QList<QTextLength> lengths;
        double total = 0;
        for (double w : widths) {
            total += w;
            lengths.append(QTextLength(QTextLength::FixedLength, w * PX));
        }
        lengths.back() = QTextLength(QTextLength::VariableLength, 0);
        f.setWidth(QTextLength(QTextLength::FixedLength, total * PX));
        f.setColumnWidthConstraints(lengths);
        if (!fresh_) cursor_.insertBlock();
        QTextTable* t = cursor_.insertTable(rows, static_cast<int>(widths.size()), f);
        if (heading_) kept_.push_back({*heading_, t});
        heading_.reset();
        cursor_.movePosition(QTextCursor::End);
        // The cursor now stands in the empty block after the table.
        fresh_ = true;
        return t;
    }

    // A plain cell keeps its text on one line; a paragraph cell (wrap) wraps.
    static void cell(QTextTable* t, int row, int col, const QString& text,
                     const QTextCharFormat& chars, const QColor& background, const Grid& grid,
                     double bottom_pad, bool wrap = false) {
        QTextTableCell c = t->cellAt(row, col);
        QTextTableCellFormat f = c.format().toTableCellFormat();
        f.setBackground(background);
        f.setLeftPadding(CELL_SIDE_PAD_PT * PX);
        f.setRightPadding(CELL_SIDE_PAD_PT * PX);
        f.setTopPadding(3 * PX);
        f.setBottomPadding(bottom_pad * PX);
        f.setVerticalAlignment(QTextCharFormat::AlignTop);
        // Each cell carries its grid (the right and lower edges, and the
        // outer ones): a table border under 1/96 in draws no lines at all.
        const double full = grid.width_pt * PX;
        f.setLeftBorder(col == 0 ? full : 0);
        f.setRightBorder(full);
        f.setTopBorder(row == 0 ? full : 0);
        f.setBottomBorder(full);
        f.setBorderBrush(grid.colour);
        f.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        c.setFormat(f);
        QTextCursor in = c.firstCursorPosition();
        QTextBlockFormat left;
        left.setAlignment(Qt::AlignLeft);
        left.setNonBreakableLines(!wrap);
        in.setBlockFormat(left);
        in.insertText(text, chars);
    }

    // Once the document is laid out on its pages: a heading whose table
    // starts on a later page begins that page itself. In document order, so
    // each move is seen by the checks after it.
    void keep_headings_with_tables(QTextDocument& doc) const {
        QAbstractTextDocumentLayout* layout = doc.documentLayout();
        const qreal page = doc.pageSize().height();
        auto page_of = [page](qreal y) { return static_cast<long>(y / page); };
        for (const auto& [position, table] : kept_) {
            const QTextBlock head = doc.findBlock(position);
            const QTextBlock first_row = table->cellAt(0, 0).firstCursorPosition().block();
            if (page_of(layout->blockBoundingRect(head).top()) ==
                page_of(layout->blockBoundingRect(first_row).top()))
                continue;
            QTextBlockFormat f = head.blockFormat();
            f.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
            QTextCursor(head).setBlockFormat(f);
            // A format change alone leaves the later pages half laid out.
            doc.markContentsDirty(position, doc.characterCount() - position);
        }
    }

  private:
    // A new document already holds one empty block, and so does the place after a table. Taking
    // that block over avoids a blank line there; otherwise a new block is added. Each path applies
    // both the block and the character format.
    void next_block(const QTextBlockFormat& block, const QTextCharFormat& chars) {
        if (fresh_) {
            cursor_.setBlockFormat(block);
            cursor_.setBlockCharFormat(chars);
            cursor_.setCharFormat(chars);
            fresh_ = false;
        } else {
            cursor_.insertBlock(block, chars);
        }
    }

    QTextCursor cursor_;
    std::optional<int> heading_;  // position of a heading still waiting for its table
    std::vector<std::pair<int, QTextTable*>> kept_;
    bool fresh_ = true;  // the cursor stands in an empty block nothing claimed yet
};

}  // namespace

void write_error_log_report(const std::string& filepath, const std::vector<ReportEntry>& entries,
                            const QString& generated_on) {
    QFile file(QString::fromStdString(filepath));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(file.errorString().toStdString());

    QPdfWriter pdf(&file);
    pdf.setResolution(REPORT_DPI);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setPageMargins(QMarginsF(72, 72, 72, 72), QPageLayout::Point);
    pdf.setTitle(QStringLiteral("Disconnection Error Log Report"));
    pdf.setCreator(QStringLiteral("Tovarin"));

    QTextDocument doc;
    doc.setUndoRedoEnabled(false);
    doc.setDocumentMargin(0);

    const QTextCharFormat h1 = font_format(18, true);
    const QTextCharFormat h2 = font_format(14, true);
    const QTextCharFormat h3 = font_format(12, true);
    const QTextCharFormat normal = font_format(10, false);
    const QTextCharFormat body = font_format(10, false);
    const QTextCharFormat head_cell = font_format(10, true, QColor(0xF5, 0xF5, 0xF5));
    const QTextCharFormat snapshot_head = font_format(10, true, Qt::white);
    const QColor grey(0x80, 0x80, 0x80);
    const QColor beige(0xF5, 0xF5, 0xDC);
    const QColor slate(0x2F, 0x4F, 0x4F);

    ReportWriter w(doc);
    w.paragraph(QStringLiteral("Disconnection Error Log Report"), block_format(0, 6), h1);
    w.paragraph(QStringLiteral("Generated on: ") + generated_on, block_format(0, 0), normal);
    w.spacer(24);
    for (const ReportEntry& e : entries) {
        w.heading(QStringLiteral("Log for Session: ") + QString::fromStdString(e.session_label),
                  block_format(12, 6), h2);
        const Grid entry_grid{1, Qt::black};
        QTextTable* t = w.table(4, {100, 350}, entry_grid);
        const std::pair<const char*, const std::string*> rows[] = {
            {"Timestamp:", &e.timestamp},
            {"Reason:", &e.reason},
            {"Reconnect Attempts:", &e.reconnect_attempts},
            {"Final Status:", &e.final_status}};
        for (int r = 0; r < 4; ++r) {
            const bool first = r == 0;
            const QTextCharFormat& chars = first ? head_cell : body;
            const QColor& bg = first ? grey : beige;
            const double pad = first ? 12 : 3;
            ReportWriter::cell(t, r, 0, QString::fromUtf8(rows[r].first), chars, bg, entry_grid,
                               pad);
            // Reason and final status are wrapping paragraphs.
            ReportWriter::cell(t, r, 1, QString::fromStdString(*rows[r].second), chars, bg,
                               entry_grid, pad, r == 1 || r == 3);
        }
        w.spacer(12);
        if (e.snapshot) {
            w.heading(QStringLiteral("Live Server Health Snapshot"), block_format(12, 6), h3);
            const Grid snapshot_grid{0.5, grey};
            QTextTable* s =
                w.table(1 + static_cast<int>(e.snapshot->size()), {150, 80, 220}, snapshot_grid);
            const char* heads[] = {"Check", "Status", "Details"};
            for (int c = 0; c < 3; ++c)
                ReportWriter::cell(s, 0, c, QString::fromUtf8(heads[c]), snapshot_head, slate,
                                   snapshot_grid, 3);
            int r = 1;
            for (const CheckRow& row : *e.snapshot) {
                const std::string* cols[] = {&row.check, &row.status, &row.details};
                for (int c = 0; c < 3; ++c)
                    ReportWriter::cell(s, r, c, QString::fromStdString(*cols[c]), normal, Qt::white,
                                       snapshot_grid, 3);
                ++r;
            }
        }
        w.spacer(24);
    }

    // Laid out once, when the whole document stands: a layout that follows
    // every insertion grows with the square of the entries.
    doc.documentLayout()->setPaintDevice(&pdf);
    doc.setPageSize(pdf.pageLayout().paintRectPixels(REPORT_DPI).size());
    w.keep_headings_with_tables(doc);
    doc.print(&pdf);
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(file.errorString().toStdString());
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(file.errorString().toStdString());
}

// Returns false when the buffer cannot be opened, the painter cannot start or the output lacks the
// PDF signature.
bool probe_pdf_writer() {
    QBuffer buffer;
    if (!buffer.open(QIODevice::WriteOnly)) return false;
    {
        QPdfWriter pdf(&buffer);
        QPainter painter(&pdf);
        if (!painter.isActive()) return false;
        painter.drawLine(0, 0, 10, 10);
    }
    // Read only after the inner scope has ended, because the painter completes the document when
    // it is destroyed.
    return buffer.data().startsWith("%PDF");
}
