#pragma once

#include <QWidget>

#include <array>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace vexora {

// Page 0 of the agent window: deployment code, device name and device use,
// the error line and the join button. The window keeps pointers to its widgets
// and reacts to the join button; the page itself only keeps the code field
// normalised while the user types.
class AgentSetupPage : public QWidget {
    Q_OBJECT
public:
    explicit AgentSetupPage(QWidget* parent = nullptr);

    // The device-use table: radio id = row index.
    static constexpr int kCategoryCount = 3;
    static QString categoryKey(int id);
    static QString categoryLabel(int id);
    // Row of `key`; -1 when it is none of the three keys.
    static int categoryIndex(const QString& key);

    int checkedCategory() const;  // 0 when none is checked
    void checkCategory(int id);

    QLineEdit* codeEdit;
    QLabel* codeSourceLabel;
    QLineEdit* nameEdit;
    std::array<QRadioButton*, kCategoryCount> categoryRadios;
    QLabel* setupErrorLabel;
    QPushButton* joinButton;

private:
    void normalizeTyped(const QString& text);

    QButtonGroup* categoryGroup_;
};

}  // namespace vexora
