/*
 * Turns the text of an editable combo box into a connect_via::Via and back: saved labels are
 * listed after "None", and the shown text is read as no hop, a listed label or a typed address.
 */
#include "windows/connect_via_choice.h"

#include "common/ui_helpers.h"

namespace connect_via_choice {

QStringList saved_ssh_labels(const SavedConnections& data) {
    QStringList out;
    for (const auto& [group, entries] : data)
        for (const auto& e : entries)
            if (detail_text(e, "protocol", "SSH") == "SSH" && !detail_text(e, "label").empty())
                out << qs(detail_text(e, "label"));
    return out;
}

QComboBox* make_combo(QWidget* parent) {
    auto* c = new QComboBox(parent);
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->addItem(NONE);
    return c;
}

void fill(QComboBox* combo, const QStringList& labels) {
    if (!combo) return;
    const QString current = combo->currentText();
    combo->clear();
    combo->addItem(NONE);
    combo->addItems(labels);
    // clear() also empties the edit text, so it was read beforehand; being editable, the combo
    // takes back a typed address that is not in the list.
    combo->setCurrentText(current.isEmpty() ? NONE : current);
}

QString text_of(const connect_via::Via& via) {
    if (via.kind == connect_via::Via::Kind::saved) return qs(via.saved_label);
    if (via.kind == connect_via::Via::Kind::address)
        return qs(connect_via::address_text(via.address));
    return NONE;
}

std::optional<connect_via::Via> chosen(const QComboBox* combo) {
    connect_via::Via via;
    const QString text = combo ? combo->currentText().trimmed() : QString();
    if (text.isEmpty() || text == NONE) return via;
    // "None" is at index 0, so a label gives 1 or more; unlisted text gives -1 and goes on to
    // parse_address.
    if (combo->findText(text, Qt::MatchExactly) > 0) {
        via.kind = connect_via::Via::Kind::saved;
        via.saved_label = text.toStdString();
        return via;
    }
    if (auto address = connect_via::parse_address(text.toStdString())) {
        via.kind = connect_via::Via::Kind::address;
        via.address = *address;
        return via;
    }
    return std::nullopt;
}

}  // namespace connect_via_choice
