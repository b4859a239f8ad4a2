#pragma once
// The control bar at the top of the main window: the openers ("Add New
// Connection", "Head-Command", "Command History", "Help", "Error Log",
// "Server Health"), the bin group ("Recycle Bin: ..." and "View Bin"),
// "Settings" and the clock. It only shows and reports clicks; the window
// decides what they do. UI thread only.
#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <string>

class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QWidget;

class ControlBar : public QObject {
    Q_OBJECT
  public:
    // What each button does, by its text.
    using Actions = std::map<std::string, std::function<void()>>;
    ControlBar(Actions actions, QObject* parent);

    // Makes the bar in parent (the window's central widget); before this the
    // widgets are null.
    QFrame* build(QWidget* parent);

    QFrame* frame() const;
    // By its text ("Add New Connection", "Settings", "View Bin", ...); null
    // for an unknown text.
    QPushButton* button(const std::string& text) const;
    QLabel* time_label() const;
    QLabel* recycle_bin_label() const;
    // Shows the local time and runs again after the clock tick.
    void update_time_label();

  private:
    Actions actions_;
    QPointer<QFrame> frame_;
    QPointer<QLabel> time_label_;
    QPointer<QLabel> recycle_bin_label_;
    std::map<std::string, QPointer<QPushButton>> buttons_;
    QTimer* clock_timer_ = nullptr;
};
