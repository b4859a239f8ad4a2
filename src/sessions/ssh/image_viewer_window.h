#pragma once
// The window of a downloaded remote picture. It owns the temporary local
// file: closing the window deletes it.
#include <QImage>
#include <QString>
#include <QWidget>
#include <filesystem>

class QCloseEvent;
class QLabel;
class QSize;

class ImageViewerWindow : public QWidget {
  public:
    // Modal, above master, titled filename; shows at once.
    ImageViewerWindow(QWidget* master, const QImage& image, std::filesystem::path local_path,
                      const QString& filename);

    const std::filesystem::path& local_path() const { return local_path_; }
    QLabel* image_label() const { return image_label_; }

    // Size an image is shown at on a screen: at most 80 % of each side (cut
    // to whole pixels), the aspect kept, never enlarged.
    static QSize fit_size(const QSize& image, const QSize& screen);
    // Lanczos-3 resampling to exactly size (libvips). Throws on failure.
    static QImage lanczos_scaled(const QImage& image, const QSize& size);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    std::filesystem::path local_path_;
    QLabel* image_label_ = nullptr;
};

// Deletes a temporary image file; a failure is a line on standard output.
void remove_temp_image_file(const std::filesystem::path& path);
