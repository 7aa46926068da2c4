#include "ui/add_db_dialog.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "config/database_rules.h"
#include "platform/message_box.h"
#include "platform/string_table.h"
#include "ui/dialog_units.h"
#include "ui/qt_message_box.h"
#include "ui/qt_text.h"
#include "ui/resource_ids.h"

namespace {

constexpr int kMaxText = static_cast<int>(kMaxEntryText);

struct StaticTextSpec {
    const char16_t* text;
    int width;  // dialog units
};
constexpr StaticTextSpec kStaticTexts[] = {
    {u"Имя БД", 28},
    {u"Логин доступа к БД", 69},
    {u"Пароль доступа к БД", 74},
};

bool IsEnterKey(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

QLabel* StaticText(QWidget* parent, const char16_t* text, const QRect& rect) {
    auto* label = new QLabel(ToQString(text), parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(rect);
    return label;
}

}  // namespace

bool IsFirebirdDataSource(const DataSourceEntry& entry) {
    return TextContains(entry.description.c_str(), u"Firebird");
}

CAddDB::CAddDB(QWidget* parent) : QDialog(parent) {
    // Template 132, laid out in dialog units; creation order is the tab order.
    setWindowTitle(ToQString(u"Добавление/изменение базы данных"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    DialogUnits du(font());
    for (const auto& [text, width] : kStaticTexts) du.FitText(ToQString(text), width);
    setFixedSize(du.Size(197, 73));

    m_btnOK = new QPushButton(QStringLiteral("OK"), this);
    m_btnOK->setGeometry(du.Rect(31, 56, 50, 14));
    m_btnOK->setDefault(true);
    m_btnCancel = new QPushButton(ToQString(u"Отмена"), this);
    m_btnCancel->setGeometry(du.Rect(108, 56, 50, 14));
    StaticText(this, kStaticTexts[0].text, du.Rect(6, 7, kStaticTexts[0].width, 8));
    StaticText(this, kStaticTexts[1].text, du.Rect(6, 23, kStaticTexts[1].width, 8));
    StaticText(this, kStaticTexts[2].text, du.Rect(6, 39, kStaticTexts[2].width, 8));
    m_edLogin = new QLineEdit(this);
    m_edLogin->setGeometry(du.Rect(85, 20, 105, 14));
    m_edPassword = new QLineEdit(this);
    m_edPassword->setGeometry(du.Rect(85, 36, 105, 14));
    m_edPassword->setEchoMode(QLineEdit::Password);
    m_cbDataSource = new QComboBox(this);
    m_cbDataSource->setEditable(true);
    m_cbDataSource->setInsertPolicy(QComboBox::NoInsert);
    m_cbDataSource->setGeometry(du.Rect(85, 5, 105, 14));
    m_cbDataSource->setMaxVisibleItems(8);

    connect(m_btnOK, &QPushButton::clicked, this, &CAddDB::OnOK);
    connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_edLogin, &QLineEdit::textChanged, this, &CAddDB::OnChangeLogin);
    connect(m_edPassword, &QLineEdit::textChanged, this, &CAddDB::OnChangePassword);
    for (QObject* control : std::initializer_list<QObject*>{m_btnCancel, m_edLogin, m_edPassword,
                                                            m_cbDataSource, m_cbDataSource->lineEdit()})
        control->installEventFilter(this);
}

int CAddDB::DoModal() {
    OnInitDialog();
    return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CAddDB::FillDataSources() {
    const std::vector<DataSourceEntry> sources =
        m_fetchDataSource ? CollectDataSources(m_fetchDataSource) : EnumerateDataSources();
    QStringList names;
    for (const DataSourceEntry& entry : sources)
        if (IsFirebirdDataSource(entry)) names.push_back(ToQString(entry.name.c_str()));
    // A sorted combo box orders its list without regard to case.
    std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    m_cbDataSource->clear();
    m_cbDataSource->addItems(names);
}

BOOL CAddDB::OnInitDialog() {
    FillDataSources();
    m_cbDataSource->setCurrentIndex(m_cbDataSource->count() > 0 ? 0 : -1);
    if (m_bEdit == 1) {
        const QString name = ToQString(m_szName);
        int found = -1;
        for (int i = 0; i < m_cbDataSource->count() && found < 0; ++i)
            if (m_cbDataSource->itemText(i).compare(name, Qt::CaseInsensitive) == 0) found = i;
        m_cbDataSource->setCurrentIndex(found);
        // A database whose data source is not in the list keeps its name in
        // the field, so that OK without a change keeps it too.
        if (found < 0) m_cbDataSource->setEditText(name);
        m_edLogin->setText(ToQString(m_szLogin));
        m_edPassword->setText(ToQString(m_szPassword));
        m_bEdit = 0;
    }
    m_btnOK->setFocus();
    return TRUE;
}

void CAddDB::OnOK() {
    CopyQString(m_szLogin, m_edLogin->text());
    CopyQString(m_szPassword, m_edPassword->text());
    // Picked or typed, the name is the field's text, cut to 149 characters.
    CopyQString(m_szName, m_cbDataSource->currentText().left(kMaxText));

    if (IsDuplicateDatabaseName(m_szName, m_szOldName)) {
        MessageBoxW(HandleOf(this), LoadResString(IDS_DUPLICATE_DB), LoadResString(IDS_ERROR), MB_ICONERROR);
        m_cbDataSource->setFocus();
        return;
    }
    m_strDataSource = m_szName;
    m_strLogin = m_szLogin;
    m_strPassword = m_szPassword;
    accept();
}

void CAddDB::HoldToNameLength(QLineEdit* edit) {
    if (edit->text().size() <= kMaxText) return;
    // Removing the last character until 149 remain ends here at once.
    edit->setText(edit->text().left(kMaxText));
    // Start 149, end 0: all of it selected, the caret at its start.
    edit->setSelection(kMaxText, -kMaxText);
}

void CAddDB::OnChangeLogin() {
    HoldToNameLength(m_edLogin);
}
void CAddDB::OnChangePassword() {
    HoldToNameLength(m_edPassword);
}

bool CAddDB::eventFilter(QObject* watched, QEvent* event) {
    if (IsEnterKey(event) && focusWidget() != m_btnOK && !m_cbDataSource->view()->isVisible()) {
        m_btnOK->setFocus();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
