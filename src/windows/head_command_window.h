#pragma once
// "Head Command": one line to the shell of every connected SSH session, or
// an interrupt to all of them. By default every connected SSH session is a
// target; the user may narrow that to the sessions ticked in a list or to a
// saved group (BroadcastGroupsManager). A pasted text of several lines is
// previewed, then sent line by line. The window knows its targets only
// through the list it is handed for each send, and reports in the status
// popup of its owner. Modal over its owner; deletes itself when closed.
#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "storage/broadcast_groups_manager.h"
#include "windows/broadcast_target.h"

class HeadCommandPopup;
class QComboBox;
class QEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;

class HeadCommandWindow : public QDialog {
    Q_OBJECT
  public:
    enum class TargetChoice { all, ticked, group };

    // targets is asked anew for every send (and for the count); it gives
    // every connected SSH session. Groups live beside the settings.
    HeadCommandWindow(QWidget* owner, std::function<BroadcastTargets()> targets,
                      HeadCommandPopup* status_popup);

    // Return in the entry: the trimmed line to every target.
    void execute_command(QEvent* event = nullptr);
    // Ctrl+C in the entry: the interrupt to every target.
    void send_interrupt_to_all(QEvent* event = nullptr);
    // Several lines: "Send {n} lines to {m} sessions?", then each non-blank
    // line, trimmed, in order, to the targets chosen at that moment. False
    // when nothing was sent (no targets, refused).
    bool execute_lines(const QStringList& lines);
    // The entry holds line breaks (a paste): its lines are offered as above;
    // sent, the entry empties, refused, it gets back its text before the paste.
    void offer_pasted_lines();
    // The targets of the current choice, in the order targets gives them.
    BroadcastTargets _get_target_sessions() const;

    TargetChoice target_choice() const;
    void choose_targets(TargetChoice choice);
    // Tick or untick every session the filter shows.
    void tick_shown(bool ticked);
    // Saves the ticked sessions as a group under the typed name.
    void save_group();
    void update_target_count();

    QLabel* session_count_label = nullptr;
    QLineEdit* command_input = nullptr;
    QPushButton* close_button = nullptr;
    QRadioButton* all_radio = nullptr;
    QRadioButton* ticked_radio = nullptr;
    QRadioButton* group_radio = nullptr;
    QComboBox* group_combo = nullptr;
    QLineEdit* filter_input = nullptr;
    QPushButton* select_all_button = nullptr;
    QPushButton* select_none_button = nullptr;
    QListWidget* target_list = nullptr;
    QLineEdit* group_name_input = nullptr;
    QPushButton* save_group_button = nullptr;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Coming back to the window refreshes the list of sessions.
    void changeEvent(QEvent* event) override;

  private:
    void populate_target_list();
    void populate_groups(const QString& select = QString());
    void apply_filter();
    BroadcastTargets ticked_targets() const;
    // Sends lines one after the other: a line's round starts once every
    // target answered the line before, so each session gets them in order.
    void send_lines(std::vector<std::string> lines, const BroadcastTargets& targets);

    std::function<BroadcastTargets()> targets_;
    QPointer<HeadCommandPopup> status_popup_;
    QString text_before_paste_;
    BroadcastGroupsManager groups_manager_;
    BroadcastGroups groups_;
};
