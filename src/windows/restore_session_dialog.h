#pragma once
#include <QDialog>
#include <functional>
#include <vector>

#include "core/connection_details.h"

class QCheckBox;
class QPushButton;
class QScrollArea;

// "Restore Previous Sessions": one ticked box per session connected at the
// last exit. Restore Selected and Skip hand the callback the chosen records
// (Skip: none); the window's close button calls nothing. Modal; deletes itself
// when closed.
class RestoreSessionDialog : public QDialog {
    Q_OBJECT

  public:
    using Callback = std::function<void(const std::vector<ConnectionDetails>& chosen)>;
    RestoreSessionDialog(QWidget* owner, std::vector<ConnectionDetails> sessions,
                         Callback callback);

    void on_restore();
    void on_skip();

    std::vector<ConnectionDetails> sessions;
    std::vector<QCheckBox*> check_boxes;  // in the order of sessions
    QPushButton* restore_button = nullptr;
    QPushButton* skip_button = nullptr;
    QScrollArea* list_area = nullptr;  // holds the boxes

  private:
    // Caps the list so that the whole window fits the available screen area.
    void fit_to_screen();
    void finish(const std::vector<ConnectionDetails>& chosen);
    Callback callback_;
    bool answered_ = false;
};
