// libvips first: its GLib headers use the word "signals", which Qt's headers define away.
// clang-format off
#include <vips/vips8>
// clang-format on

#include "sessions/ssh/image_viewer_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "common/palette.h"
#include "common/ui_helpers.h"
#include "sessions/ssh/window_centring.h"

void remove_temp_image_file(const std::filesystem::path& path) {
    std::error_code ec;
    // remove returns false both for a missing file and for a failure, but only a failure sets ec,
    // so a file that is already gone is passed over in silence.
    if (!std::filesystem::remove(path, ec) && ec) {
        std::printf("Error removing temp image file %s: %s\n", path.string().c_str(),
                    ec.message().c_str());
        std::fflush(stdout);
    }
}

// The smaller of the two ratios decides, so both sides fit. On a 1920x1080 screen the limit is
// 1536x864: a 3072x1000 image has the ratios 0.5 and 0.864 and becomes 1536x500. The lower bound
// of 1 keeps a very flat image visible: 10000x2 would otherwise be cut to a height of 0.
QSize ImageViewerWindow::fit_size(const QSize& image, const QSize& screen) {
    const int max_w = static_cast<int>(screen.width() * 0.8);
    const int max_h = static_cast<int>(screen.height() * 0.8);
    if (image.width() <= max_w && image.height() <= max_h) return image;
    const double ratio = std::min(static_cast<double>(max_w) / image.width(),
                                  static_cast<double>(max_h) / image.height());
    return QSize(std::max(1, static_cast<int>(image.width() * ratio)),
                 std::max(1, static_cast<int>(image.height() * ratio)));
}

QImage ImageViewerWindow::lanczos_scaled(const QImage& image, const QSize& size) {
    static std::once_flag started;
    // If the start fails and throws, the flag stays unset, so the next call tries again.
    std::call_once(started, [] {
        if (VIPS_INIT("tovarin") != 0) throw std::runtime_error("libvips could not start");
    });
    // libvips reads these pixels in place and computes lazily, so rgba has to stay alive and
    // unchanged until write_to_memory has run.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    // Rows of RGBA8888 are whole words, so the pixels are one packed block.
    vips::VImage in = vips::VImage::new_from_memory(
        const_cast<uchar*>(rgba.constBits()), static_cast<size_t>(rgba.sizeInBytes()), rgba.width(),
        rgba.height(), 4, VIPS_FORMAT_UCHAR);
    const double hscale = static_cast<double>(size.width()) / rgba.width();
    const double vscale = static_cast<double>(size.height()) / rgba.height();
    vips::VImage out;
    try {
        // Alpha premultiplied, so transparent pixels do not bleed their colour.
        out = in.premultiply()
                  .resize(hscale, vips::VImage::option()
                                      ->set("vscale", vscale)
                                      ->set("kernel", VIPS_KERNEL_LANCZOS3))
                  .unpremultiply()
                  .cast(VIPS_FORMAT_UCHAR);
        // The scaled size is rounded inside libvips and may miss the wanted one by a pixel. The
        // QImage below reads exactly width * 4 * height bytes, so the sizes must agree; a missing
        // row or column repeats the edge pixels.
        if (out.width() != size.width() || out.height() != size.height())
            out = out.embed(0, 0, size.width(), size.height(),
                            vips::VImage::option()->set("extend", VIPS_EXTEND_COPY));
    } catch (const vips::VError& e) {
        throw std::runtime_error(e.what());
    }
    size_t bytes = 0;
    void* pixels = nullptr;
    // The resampling itself runs here, so its errors surface here and not in the block above.
    try {
        pixels = out.write_to_memory(&bytes);
    } catch (const vips::VError& e) {
        throw std::runtime_error(e.what());
    }
    QImage result(static_cast<const uchar*>(pixels), size.width(), size.height(), size.width() * 4,
                  QImage::Format_RGBA8888);
    // result only points into the libvips buffer. The deep copy has to come before g_free, or the
    // returned image would refer to freed memory.
    QImage copy = result.copy();
    g_free(pixels);
    return copy;
}

ImageViewerWindow::ImageViewerWindow(QWidget* master, const QImage& image,
                                     std::filesystem::path local_path, const QString& filename)
    : QWidget(master, Qt::Window), local_path_(std::move(local_path)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("image_viewer"));
    setWindowTitle(filename);
    setStyleSheet(QStringLiteral("ImageViewerWindow{background:%1;}").arg(BACKGROUND_COLOR));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, color(BACKGROUND_COLOR));
    setPalette(pal);
    setAutoFillBackground(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(10, 10, 10, 10);
    image_label_ = new QLabel(this);
    image_label_->setPixmap(QPixmap::fromImage(image));
    image_label_->setAlignment(Qt::AlignCenter);
    set_accessible_name(image_label_, filename);
    column->addWidget(image_label_);
    setWindowModality(Qt::ApplicationModal);
    // The window takes its size from the picture before it is centred. The picture is shown as
    // given; scaling is up to the caller.
    adjustSize();
    centre_over(this, master);
    show();
    raise();
    activateWindow();
}

void ImageViewerWindow::closeEvent(QCloseEvent* event) {
    // The label holds its own pixels, so the picture does not depend on the file any more.
    remove_temp_image_file(local_path_);
    event->accept();
}
