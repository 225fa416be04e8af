#include "agent/AgentSetupPage.h"

#include "core/App.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace vexora {
namespace {

struct Category {
    const char* label;
    const char* key;
};

const Category kCategories[AgentSetupPage::kCategoryCount] = {
    {"办公电脑", "cashier"}, {"专用终端", "monitor"}, {"服务器", "server"}};

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

}  // namespace

QString AgentSetupPage::categoryKey(int id) {
    return id >= 0 && id < kCategoryCount ? QString::fromLatin1(kCategories[id].key) : QString();
}

QString AgentSetupPage::categoryLabel(int id) {
    return id >= 0 && id < kCategoryCount ? QString::fromUtf8(kCategories[id].label) : QString();
}

int AgentSetupPage::categoryIndex(const QString& key) {
    for (int i = 0; i < kCategoryCount; ++i) {
        if (key == QLatin1String(kCategories[i].key))
            return i;
    }
    return -1;
}

AgentSetupPage::AgentSetupPage(QWidget* parent)
    : QWidget(parent), categoryGroup_(new QButtonGroup(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 18, 22, 18);
    layout->setSpacing(10);

    auto* intro = plainLabel(QStringLiteral("首次使用:填写设备名、选择用途后加入企业。"
                                            "加入后本机常驻待命,运维人员可随时远程维护。"),
                             this);
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("color:#475569;"));
    layout->addWidget(intro);

    layout->addWidget(plainLabel(QStringLiteral("部署码"), this));
    codeEdit = new QLineEdit(this);
    codeEdit->setPlaceholderText(QStringLiteral("10 位部署码(向运维公司索取)"));
    codeEdit->setMinimumHeight(36);
    codeEdit->setMaxLength(16);
    connect(codeEdit, &QLineEdit::textEdited, this, &AgentSetupPage::normalizeTyped);
    layout->addWidget(codeEdit);

    // Shows a file path, which may hold anything.
    codeSourceLabel = plainLabel(QString(), this);
    codeSourceLabel->setStyleSheet(QStringLiteral("color:#94A3B8; font-size:9pt;"));
    layout->addWidget(codeSourceLabel);

    layout->addWidget(plainLabel(QStringLiteral("设备名"), this));
    nameEdit = new QLineEdit(this);
    nameEdit->setMinimumHeight(36);
    nameEdit->setMaxLength(40);
    layout->addWidget(nameEdit);

    layout->addWidget(plainLabel(QStringLiteral("设备用途"), this));
    auto* row = new QHBoxLayout;
    for (int i = 0; i < kCategoryCount; ++i) {
        categoryRadios[size_t(i)] = new QRadioButton(categoryLabel(i), this);
        categoryGroup_->addButton(categoryRadios[size_t(i)], i);
        row->addWidget(categoryRadios[size_t(i)]);
    }
    categoryGroup_->setExclusive(true);
    categoryRadios[0]->setChecked(true);
    row->addStretch();
    layout->addLayout(row);

    // Carries the server's error text: plain text, never markup.
    setupErrorLabel = plainLabel(QString(), this);
    setupErrorLabel->setWordWrap(true);
    setupErrorLabel->setStyleSheet(QStringLiteral("color:#DC2626;"));
    layout->addWidget(setupErrorLabel);

    layout->addStretch(1);

    joinButton = new QPushButton(QStringLiteral("加入并待命被控"), this);
    joinButton->setObjectName(QStringLiteral("primary"));
    joinButton->setMinimumHeight(44);
    layout->addWidget(joinButton);
}

int AgentSetupPage::checkedCategory() const {
    const int id = categoryGroup_->checkedId();
    return id < 0 ? 0 : id;
}

void AgentSetupPage::checkCategory(int id) {
    if (id >= 0 && id < kCategoryCount)
        categoryRadios[size_t(id)]->setChecked(true);
}

// Runs on textEdited only, so text the program sets is left as it is.
void AgentSetupPage::normalizeTyped(const QString& text) {
    // The error was about the code as it stood; a corrected code has had none.
    setupErrorLabel->clear();
    const QString n = normalizeCode(text);
    if (n == text)
        return;
    const int pos = codeEdit->cursorPosition();
    codeEdit->setText(n);
    codeEdit->setCursorPosition(qMin(pos, int(n.size())));
}

}  // namespace vexora
