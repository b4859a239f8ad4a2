/*
 * Writes chosen log entries to an A4 PDF by building a rich-text document and printing it in one
 * go. A small writer class appends paragraphs, gaps and tables at the end of the document and
 * tracks whether the block under its cursor is still unused. Sizes are given in points and scaled
 * to the document's unit on the way in. File errors are checked on opening, after printing and
 * again after closing, and each one is thrown as an exception. A separate probe tries the same PDF
 * writer on a memory buffer.
 */
#include "windows/error_log_report.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QPainter>
#include <QFile>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <stdexcept>

namespace {

// Text document lengths are in 1/96 inch; the report is sized in points.
constexpr double PX = 96.0 / 72.0;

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

// Appends to the document in reading order. The cursor stays at the end between calls, and the
// fresh_ flag decides whether the next element takes over the current block or opens a new one.
class ReportWriter {
  public:
    explicit ReportWriter(QTextDocument& doc) : cursor_(&doc) {}

    void paragraph(const QString& text, const QTextBlockFormat& block,
                   const QTextCharFormat& chars) {
        next_block(block, chars);
        cursor_.insertText(text, chars);
    }

    // An empty block of fixed height, so the gap does not depend on font metrics: 24 pt gives
    // exactly 32 units.
    void spacer(double points) {
        QTextBlockFormat b;
        b.setLineHeight(points * PX, QTextBlockFormat::FixedHeight);
        QTextCharFormat tiny = font_format(1, false);
        next_block(b, tiny);
    }

    // A table of fixed column widths (points), its grid width in points.
    QTextTable* table(int rows, const std::vector<double>& widths, double grid_pt,
                      const QColor& grid) {
        QTextTableFormat f;
        f.setBorderCollapse(true);
        f.setBorder(grid_pt * PX);
        f.setBorderBrush(grid);
        f.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        f.setCellSpacing(0);
        f.setCellPadding(0);
        f.setAlignment(Qt::AlignLeft);
        f.setMargin(0);
        QList<QTextLength> lengths;
        for (double w : widths) lengths.append(QTextLength(QTextLength::FixedLength, w * PX));
        f.setColumnWidthConstraints(lengths);
        // After a paragraph the cursor stands at the end of its text, so the table gets a block of
        // its own. When the block is still unused, another one would only add a blank line.
        if (!fresh_) cursor_.insertBlock();
        QTextTable* t = cursor_.insertTable(rows, static_cast<int>(widths.size()), f);
        // insertTable leaves the cursor in the first cell; without this move the following
        // paragraphs would land inside the table.
        cursor_.movePosition(QTextCursor::End);
        // The cursor now stands in the empty block after the table.
        fresh_ = true;
        return t;
    }

    // A plain cell keeps its text on one line; a paragraph cell (wrap) wraps.
    static void cell(QTextTable* t, int row, int col, const QString& text,
                     const QTextCharFormat& chars, const QColor& background, double bottom_pad,
                     bool wrap = false) {
        QTextTableCell c = t->cellAt(row, col);
        // Starts from the cell's present format and changes only what is set here, so its other
        // properties are kept when it is written back.
        QTextTableCellFormat f = c.format().toTableCellFormat();
        f.setBackground(background);
        f.setLeftPadding(6 * PX);
        f.setRightPadding(6 * PX);
        f.setTopPadding(3 * PX);
        f.setBottomPadding(bottom_pad * PX);
        f.setVerticalAlignment(QTextCharFormat::AlignTop);
        c.setFormat(f);
        QTextCursor in = c.firstCursorPosition();
        QTextBlockFormat left;
        left.setAlignment(Qt::AlignLeft);
        left.setNonBreakableLines(!wrap);
        in.setBlockFormat(left);
        in.insertText(text, chars);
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
    bool fresh_ = true;  // the cursor stands in an empty block nothing claimed yet
};

}  // namespace

void write_error_log_report(const std::string& filepath, const std::vector<ReportEntry>& entries,
                            const QString& generated_on) {
    QFile file(QString::fromStdString(filepath));
    // Truncate empties an existing file as soon as it opens, so a failure further on does not
    // bring the old contents back.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(file.errorString().toStdString());

    QPdfWriter pdf(&file);
    // At 72 dots per inch one device unit is one point. A4 is 595 by 842 points, so the 72-point
    // margins leave 451 by 698, and the column widths used below, which add up to 450, just fit.
    pdf.setResolution(72);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    pdf.setPageMargins(QMarginsF(72, 72, 72, 72), QPageLayout::Point);
    pdf.setTitle(QStringLiteral("Disconnection Error Log Report"));
    pdf.setCreator(QStringLiteral("Tovarin"));

    QTextDocument doc;
    // The document is built once and thrown away, so recording each insertion for undo would only
    // cost memory.
    doc.setUndoRedoEnabled(false);
    // The PDF page margins already frame the text; the document's own default margin would narrow
    // the width the tables need.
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
        w.paragraph(QStringLiteral("Log for Session: ") + QString::fromStdString(e.session_label),
                    block_format(12, 6), h2);
        QTextTable* t = w.table(4, {100, 350}, 1, Qt::black);
        // Holds pointers into the entry, valid for this pass of the loop. The row order matters:
        // the code below styles row 0 as the heading and wraps rows 1 and 3 by index.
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
            ReportWriter::cell(t, r, 0, QString::fromUtf8(rows[r].first), chars, bg, pad);
            // Reason and final status are wrapping paragraphs.
            ReportWriter::cell(t, r, 1, QString::fromStdString(*rows[r].second), chars, bg, pad,
                               r == 1 || r == 3);
        }
        w.spacer(12);
        // An entry without a snapshot gets neither the heading nor the table. A snapshot that is
        // present but empty still gets a table with its heading row alone.
        if (e.snapshot) {
            w.paragraph(QStringLiteral("Live Server Health Snapshot"), block_format(12, 6), h3);
            QTextTable* s =
                w.table(1 + static_cast<int>(e.snapshot->size()), {150, 80, 220}, 0.5, grey);
            const char* heads[] = {"Check", "Status", "Details"};
            for (int c = 0; c < 3; ++c)
                ReportWriter::cell(s, 0, c, QString::fromUtf8(heads[c]), snapshot_head, slate, 3);
            // Row 0 holds the headings, so the checks start at 1 and the last one fills the final
            // row of the 1 + size allocated.
            int r = 1;
            for (const CheckRow& row : *e.snapshot) {
                const std::string* cols[] = {&row.check, &row.status, &row.details};
                for (int c = 0; c < 3; ++c)
                    ReportWriter::cell(s, r, c, QString::fromStdString(*cols[c]), normal,
                                       Qt::white, 3);
                ++r;
            }
        }
        w.spacer(24);
    }

    // Laid out once, when the whole document stands: a layout that follows
    // every insertion grows with the square of the entries.
    doc.documentLayout()->setPaintDevice(&pdf);
    // With a page size set, print keeps this pagination. Without one, Qt would lay out a copy with
    // margins and page numbers of its own. The paint device set above makes the layout use the
    // PDF's resolution, which turns the scaled lengths back into points: 350 pt goes in as about
    // 466.7 and comes out as 350.
    doc.setPageSize(pdf.pageLayout().paintRectPixels(72).size());
    doc.print(&pdf);
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(file.errorString().toStdString());
    // Closing flushes what is still buffered, so the error state is read once more afterwards.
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
