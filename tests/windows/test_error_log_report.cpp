// The error-log PDF report as a reader sees it: written by the report writer
// the Error Log window uses, turned into pixels by pdftoppm and into text per
// page by pdftotext.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_home.h"
#include "windows/error_log_report.h"

namespace {

namespace fs = std::filesystem;

ReportEntry entry(const std::string& label, const std::string& reason, bool snapshot) {
    ReportEntry e;
    e.session_label = label;
    e.timestamp = "2027-01-02T10:16:59";
    e.reason = reason;
    e.reconnect_attempts = "3";
    e.final_status = "Reconnected after 3 attempt(s).";
    if (snapshot)
        e.snapshot = std::vector<CheckRow>{{"CPU Usage", "OK", "12.5%", ""},
                                           {"RAM Usage", "OK", "99% used", ""}};
    return e;
}

// Every page of the PDF at dots_per_inch, without anti-aliasing so that a
// line keeps its own colour.
std::vector<QImage> render(const fs::path& pdf, int dots_per_inch) {
    testsupport::require_program("pdftoppm");
    const fs::path prefix = pdf.parent_path() / "page";
    const std::string cmd = "pdftoppm -png -aa no -aaVector no -r " +
                            std::to_string(dots_per_inch) + " '" + pdf.string() + "' '" +
                            prefix.string() + "'";
    EXPECT_EQ(testsupport::run_command(cmd), 0) << cmd;
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(pdf.parent_path()))
        if (f.path().filename().string().rfind("page-", 0) == 0) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    std::vector<QImage> pages;
    for (const auto& f : files) {
        pages.emplace_back(QString::fromStdString(f.string()));
        fs::remove(f);
    }
    return pages;
}

// The text of each page, in reading order.
std::vector<std::string> page_texts(const fs::path& pdf) {
    testsupport::require_program("pdftotext");
    std::string out;
    EXPECT_EQ(
        testsupport::run_command("pdftotext -layout -enc UTF-8 '" + pdf.string() + "' -", &out), 0);
    std::vector<std::string> pages;
    size_t from = 0;
    for (size_t at; (at = out.find('\f', from)) != std::string::npos; from = at + 1)
        pages.push_back(out.substr(from, at - from));
    return pages;
}

bool near(QRgb p, const QColor& want, int tolerance) {
    return std::abs(qRed(p) - want.red()) <= tolerance &&
           std::abs(qGreen(p) - want.green()) <= tolerance &&
           std::abs(qBlue(p) - want.blue()) <= tolerance;
}

// A horizontal line of a table: a run of pixel rows in which nearly every
// pixel between x0 and x1 has the line's colour.
struct Line {
    int top;
    int thickness;
};
std::vector<Line> horizontal_lines(const QImage& page, int x0, int x1, int y0, int y1,
                                   const QColor& colour) {
    std::vector<Line> lines;
    for (int y = y0; y < y1; ++y) {
        int hits = 0;
        for (int x = x0; x < x1; ++x) hits += near(page.pixel(x, y), colour, 12);
        const bool full = hits >= (x1 - x0) * 95 / 100;
        if (!full) continue;
        if (!lines.empty() && lines.back().top + lines.back().thickness == y)
            ++lines.back().thickness;
        else
            lines.push_back({y, 1});
    }
    return lines;
}

class ErrorLogReport : public ::testing::Test {
  protected:
    fs::path write(const std::vector<ReportEntry>& entries, const std::string& name = "r.pdf") {
        const fs::path path = dir_.path() / name;
        write_error_log_report(path.string(), entries, QStringLiteral("2027-01-02 10:17:00"));
        return path;
    }
    testsupport::TempDir dir_;
};

TEST_F(ErrorLogReport, TablesHaveTheirGrids) {
    // 4 pixels per point: a 0.5 pt line is 2 pixels, a 1 pt line 4.
    constexpr int DPI = 288;
    constexpr double PX_PER_PT = DPI / 72.0;
    const auto pages = render(write({entry("srv-1", "Connection lost unexpectedly.", true)}), DPI);
    ASSERT_EQ(pages.size(), 1u);
    const QImage& page = pages[0];

    // Both tables start at the left margin; a pixel column well inside the
    // first cell finds each table's coloured first row.
    const int left = static_cast<int>(72 * PX_PER_PT);
    const int probe_x = left + static_cast<int>(40 * PX_PER_PT);
    // The bottom of the first band, at least 5 pt tall, of colour c.
    auto band_bottom = [&](const QColor& c) {
        int run = 0;
        for (int y = 0; y < page.height(); ++y) {
            run = near(page.pixel(probe_x, y), c, 6) ? run + 1 : 0;
            if (run >= 5 * PX_PER_PT && !near(page.pixel(probe_x, y + 1), c, 6)) return y;
        }
        return -1;
    };
    const QColor grey(0x80, 0x80, 0x80);
    struct Case {
        const char* table;
        QColor first_row;  // the background of the table's first row
        double width_pt;   // the sum of its column widths
        std::vector<double> inner_columns_pt;
        QColor grid;
        double grid_pt;
        int body_rows;  // rows below the first
        // The label column widens to hold "Reconnect Attempts:" on one line.
        double column_tolerance_pt;
    };
    const Case cases[] = {
        {"entry", grey, 450, {100}, Qt::black, 1.0, 3, 8},
        {"snapshot", QColor(0x2F, 0x4F, 0x4F), 450, {150, 230}, grey, 0.5, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const int first_bottom = band_bottom(c.first_row);
        ASSERT_GE(first_bottom, 0) << "no first row";
        const int x1 = left + static_cast<int>(c.width_pt * PX_PER_PT);
        // Below the first row: a line under every body row, each as thick as the grid.
        const auto lines =
            horizontal_lines(page, left + 2, x1 - 2, first_bottom + 1,
                             first_bottom + static_cast<int>(120 * PX_PER_PT), c.grid);
        ASSERT_GE(lines.size(), static_cast<size_t>(c.body_rows)) << "horizontal grid lines";
        const int want = static_cast<int>(c.grid_pt * PX_PER_PT);
        for (const Line& l : std::vector<Line>(lines.begin(), lines.begin() + c.body_rows))
            EXPECT_NEAR(l.thickness, want, 1) << "line at y " << l.top;
        // A pixel row in the top padding of the first body row, where no
        // text is: it crosses only the vertical lines, one per column edge.
        const int y = lines[0].top + lines[0].thickness + static_cast<int>(1 * PX_PER_PT);
        std::vector<Line> columns;  // here top is x
        for (int x = left - static_cast<int>(4 * PX_PER_PT); x < x1 + 4 * PX_PER_PT; ++x) {
            if (!near(page.pixel(x, y), c.grid, 12)) continue;
            if (!columns.empty() && columns.back().top + columns.back().thickness == x)
                ++columns.back().thickness;
            else
                columns.push_back({x, 1});
        }
        ASSERT_EQ(columns.size(), c.inner_columns_pt.size() + 2) << "vertical lines at y " << y;
        for (const Line& l : columns) EXPECT_NEAR(l.thickness, want, 1) << "line at x " << l.top;
        EXPECT_NEAR(columns.front().top, left, PX_PER_PT) << "left border";
        EXPECT_NEAR(columns.back().top + columns.back().thickness, x1, 2 * PX_PER_PT)
            << "right border";
        for (size_t i = 0; i < c.inner_columns_pt.size(); ++i)
            EXPECT_NEAR(columns[i + 1].top, left + c.inner_columns_pt[i] * PX_PER_PT,
                        c.column_tolerance_pt * PX_PER_PT)
                << "column line " << i;
    }
}

TEST_F(ErrorLogReport, EveryHeadingStaysOnThePageOfItsTablesFirstRow) {
    // The first entry's reason grows one line at a time, moving every later
    // heading down across the page ends in steps smaller than a heading.
    const std::regex heading(R"(Log for Session: srv-\d+|Live Server Health Snapshot)");
    const std::regex heading_or_first_row(
        R"(Log for Session: srv-\d+|Live Server Health Snapshot|Timestamp:|Check\s+Status\s+Details)");
    int page_ends_crossed = 0;
    for (int extra_lines = 0; extra_lines < 24; ++extra_lines) {
        std::string reason = "Connection lost unexpectedly.";
        for (int i = 0; i < extra_lines; ++i) reason += "\nline " + std::to_string(i);
        std::vector<ReportEntry> entries;
        for (int i = 0; i < 8; ++i)
            entries.push_back(
                entry("srv-" + std::to_string(i), i == 0 ? reason : "Timed out.", i % 2 == 0));
        const auto pages = page_texts(write(entries, "h" + std::to_string(extra_lines) + ".pdf"));
        ASSERT_GE(pages.size(), 2u);
        page_ends_crossed += static_cast<int>(pages.size()) - 1;
        // Headings and first rows in reading order, with their page.
        struct Mark {
            bool is_heading;
            size_t page;
            std::string text;
        };
        std::vector<Mark> marks;
        for (size_t p = 0; p < pages.size(); ++p) {
            for (auto it =
                     std::sregex_iterator(pages[p].begin(), pages[p].end(), heading_or_first_row);
                 it != std::sregex_iterator(); ++it) {
                const std::string t = it->str();
                marks.push_back({std::regex_match(t, heading), p, t});
            }
        }
        // A heading cut by a page end prints on both pages and shows twice.
        ASSERT_EQ(marks.size(), 8u * 2 + 4u * 2) << "extra lines " << extra_lines;
        for (size_t i = 0; i + 1 < marks.size(); i += 2) {
            ASSERT_TRUE(marks[i].is_heading && !marks[i + 1].is_heading) << marks[i].text;
            EXPECT_EQ(marks[i].page, marks[i + 1].page)
                << "\"" << marks[i].text << "\" on page " << marks[i].page + 1
                << ", its table from page " << marks[i + 1].page + 1 << " (extra lines "
                << extra_lines << ")";
        }
    }
    EXPECT_GT(page_ends_crossed, 24) << "the reports must run over page ends";
}

}  // namespace
