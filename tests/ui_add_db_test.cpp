// The add/change database dialog: which data sources it offers and in what
// order, the keyboard, the length rule of its fields, the name it hands on
// and the duplicate test, over data sources of the driver manager.
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>

#include "tests/support/firebird_server.h"
#include "tests/ui_test_support.h"

namespace orvet::test {
namespace {

SqliteDataSource::Options Source(std::string dsn, std::string driver = kSqliteDriverName,
                                 DsnScope scope = DsnScope::User) {
    SqliteDataSource::Options options;
    options.dsn = std::move(dsn);
    options.driverName = std::move(driver);
    options.scope = scope;
    return options;
}

class AddDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApplication();
        ResetModel();
    }
    void TearDown() override {
        ProcessEvents();
        ResetModel();
    }

    // A configured database with an empty catalogue.
    void Configure(const std::u16string& name) {
        DBRecord record;
        SetName(record.name, name.c_str());
        Model().m_DBs.push_back(std::move(record));
    }
    static CSingleVectors& Model() { return *CSingleVectors::GetInstance(); }

    static QStringList Entries(const CAddDB* dialog) {
        QStringList entries;
        for (int i = 0; i < dialog->m_cbDataSource->count(); ++i)
            entries.push_back(dialog->m_cbDataSource->itemText(i));
        return entries;
    }

    // Runs the dialog; act ends it.
    static int Run(CAddDB& dialog, std::function<void(CAddDB*)> act) {
        WhenModalOpens<CAddDB>(std::move(act));
        return dialog.DoModal();
    }

    ScopedScriptedMessageBox m_boxes;
};

TEST_F(AddDBTest, OffersOnlyFirebirdDataSourcesSortedWithoutRegardToCase) {
    OdbcTestEnvironment& env = OdbcTestEnvironment::Instance();
    env.RegisterDriver("FIREBIRD upper-case driver", kSqliteDriverLibrary);
    env.RegisterDriver("firebird lower-case driver", kSqliteDriverLibrary);
    SqliteDataSource upper(Source(env.UniqueName("Upper"), "FIREBIRD upper-case driver"));
    SqliteDataSource lower(Source(env.UniqueName("Lower"), "firebird lower-case driver"));
    // Without regard to case "alpha" comes before "Beta"; by code units after it.
    SqliteDataSource zeta(Source(env.UniqueName("zeta")));
    SqliteDataSource alpha(Source(env.UniqueName("alpha")));
    SqliteDataSource system(Source(env.UniqueName("Beta"), kSqliteDriverName, DsnScope::System));
    SqliteDataSource postgres(Source(env.UniqueName("Pg"), kPostgresDriverName));

    CAddDB dialog;
    QStringList entries;
    Run(dialog, [&](CAddDB* d) {
        entries = Entries(d);
        d->reject();
    });
    for (const SqliteDataSource* offered : {&zeta, &alpha, &system})
        EXPECT_TRUE(entries.contains(Q(offered->Dsn())));
    for (const SqliteDataSource* hidden : {&upper, &lower, &postgres})
        EXPECT_FALSE(entries.contains(Q(hidden->Dsn())));
    QStringList sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    EXPECT_EQ(entries, sorted);
    EXPECT_LT(entries.indexOf(Q(alpha.Dsn())), entries.indexOf(Q(system.Dsn())));
    EXPECT_LT(entries.indexOf(Q(system.Dsn())), entries.indexOf(Q(zeta.Dsn())));
}

// Our Firebird driver's data sources are offered, as the field's archives are.
TEST_F(AddDBTest, OffersTheDataSourcesOfTheFirebirdDriver) {
    FirebirdDatabase::Options options;
    options.dsn = OdbcTestEnvironment::Instance().UniqueName("FieldArchive");
    FirebirdDatabase archive(options);
    CAddDB dialog;
    QStringList entries;
    Run(dialog, [&](CAddDB* d) {
        entries = Entries(d);
        d->reject();
    });
    EXPECT_TRUE(entries.contains(Q(archive.Dsn())));
}

TEST_F(AddDBTest, EnterRightAfterOpeningAcceptsTheFirstDataSource) {
    SqliteDataSource first(Source("0" + OdbcTestEnvironment::Instance().UniqueName("first")));
    SqliteDataSource second;
    CAddDB dialog;
    QString expected;
    const int result = Run(dialog, [&](CAddDB* d) {
        expected = d->m_cbDataSource->itemText(0);
        // The dialog gets the focus once its window is activated, which on a
        // busy machine may come a moment after it is shown.
        EXPECT_TRUE(QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }, 10000));
        ASSERT_EQ(QApplication::focusWidget(), d->m_btnOK);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_FALSE(expected.isEmpty());
    EXPECT_EQ(Q(dialog.m_strDataSource.str()), expected);
    EXPECT_EQ(std::u16string(dialog.m_szName), dialog.m_strDataSource.str());
    EXPECT_TRUE(dialog.m_strLogin.IsEmpty());
    EXPECT_TRUE(dialog.m_strPassword.IsEmpty());
}

TEST_F(AddDBTest, EnterInAFieldFirstMovesTheFocusToOk) {
    SqliteDataSource source;
    CAddDB dialog;
    const int result = Run(dialog, [&](CAddDB* d) {
        for (QWidget* field : std::initializer_list<QWidget*>{
                 d->m_edLogin, d->m_edPassword, d->m_cbDataSource->lineEdit(), d->m_btnCancel}) {
            field->setFocus();
            QTest::keyClick(field, Qt::Key_Return);
            EXPECT_TRUE(d->isVisible());
            EXPECT_EQ(QApplication::focusWidget(), d->m_btnOK);
        }
        d->m_edLogin->setFocus();
        QTest::keyClicks(d->m_edLogin, "user");
        QTest::keyClick(d->m_edLogin, Qt::Key_Return);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dialog.m_strLogin.str(), u"user");
}

TEST_F(AddDBTest, TextBeyond149CharactersIsCutWithTheRestSelected) {
    SqliteDataSource source;
    CAddDB dialog;
    const QString pasted(200, QChar(u'ж'));
    Run(dialog, [&](CAddDB* d) {
        for (QLineEdit* edit : {d->m_edLogin, d->m_edPassword}) {
            edit->setFocus();
            QGuiApplication::clipboard()->setText(pasted);
            edit->paste();
            EXPECT_EQ(edit->text(), pasted.left(149));
            EXPECT_EQ(edit->selectedText(), pasted.left(149));
            EXPECT_EQ(edit->cursorPosition(), 0);
            // Typed at the end, the 150th character goes too.
            edit->end(false);
            QTest::keyClick(edit, Qt::Key_A);
            EXPECT_EQ(edit->text(), pasted.left(149));
        }
        d->m_btnOK->click();
    });
    EXPECT_EQ(Q(dialog.m_strLogin.str()), pasted.left(149));
    EXPECT_EQ(Q(dialog.m_strPassword.str()), pasted.left(149));
}

// A name typed instead of picked follows one rule for the duplicate test and
// both commands: the field's text cut to 149 characters.
TEST_F(AddDBTest, ATypedNameIsTheFieldTextCutTo149Characters) {
    SqliteDataSource source;
    const std::u16string configured = u"Настроенная";
    Configure(configured);

    CAddDB refused;
    bool stayedOpen = false;
    Run(refused, [&](CAddDB* d) {
        d->m_cbDataSource->setEditText(Q(configured));
        d->m_btnOK->click();
        stayedOpen = d->isVisible();
        d->reject();
    });
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(m_boxes->Count(), 1u);
    EXPECT_EQ(m_boxes->Boxes()[0].text, u"База данных с таким именем уже существует");
    EXPECT_EQ(m_boxes->Boxes()[0].owner, static_cast<HWND>(static_cast<QWidget*>(&refused)));

    const QString typed = QString(149, QChar(u'д')) + Q(u"хвост");
    CAddDB dialog;
    EXPECT_EQ(Run(dialog,
                  [&](CAddDB* d) {
                      d->m_cbDataSource->setEditText(typed);
                      d->m_btnOK->click();
                  }),
              IDOK);
    EXPECT_EQ(Q(dialog.m_strDataSource.str()), typed.left(149));
    EXPECT_EQ(std::u16string(dialog.m_szName), dialog.m_strDataSource.str());

    // A long typed name whose first 149 characters are a configured name is
    // that name, and refused.
    Configure(ToU16(typed.left(149)));
    m_boxes->Clear();
    CAddDB again;
    Run(again, [&](CAddDB* d) {
        d->m_cbDataSource->setEditText(typed);
        d->m_btnOK->click();
        d->reject();
    });
    EXPECT_EQ(m_boxes->Count(), 1u);
}

TEST_F(AddDBTest, ChangeModeSelectsTheStoredNameAndKeepsOneMissingFromTheList) {
    OdbcTestEnvironment& env = OdbcTestEnvironment::Instance();
    const std::string base = env.UniqueName("Base");
    SqliteDataSource longer(Source(base + "0"));
    SqliteDataSource stored(Source(base));

    struct Case {
        std::u16string name;
        QString shown;
        bool inList;
    };
    const QString lowerCase = Q(base).toLower();
    for (const Case& c :
         {Case{stored.DsnW(), Q(stored.Dsn()), true}, Case{ToU16(lowerCase), Q(stored.Dsn()), true},
          Case{u"Нет такого источника", Q(u"Нет такого источника"), false}}) {
        ResetModel();
        Configure(c.name);
        CAddDB dialog;
        CopyText(dialog.m_szName, c.name.c_str());
        CopyText(dialog.m_szOldName, c.name.c_str());
        CopyText(dialog.m_szLogin, u"login");
        CopyText(dialog.m_szPassword, u"secret");
        dialog.m_bEdit = 1;
        EXPECT_EQ(Run(dialog,
                      [&](CAddDB* d) {
                          EXPECT_EQ(d->m_bEdit, 0);
                          EXPECT_EQ(d->m_cbDataSource->currentText(), c.shown);
                          if (!c.inList)
                              EXPECT_EQ(d->m_cbDataSource->currentIndex(), -1);
                          else
                              EXPECT_EQ(d->m_cbDataSource->itemText(d->m_cbDataSource->currentIndex()),
                                        Q(stored.Dsn()));
                          EXPECT_EQ(d->m_edLogin->text(), Q(u"login"));
                          EXPECT_EQ(d->m_edPassword->echoMode(), QLineEdit::Password);
                          d->m_btnOK->click();
                      }),
                  IDOK);
        // Its own name is no duplicate.
        EXPECT_EQ(Q(dialog.m_szName), c.shown);
        EXPECT_EQ(std::u16string(dialog.m_szPassword), u"secret");
    }
    EXPECT_EQ(m_boxes->Count(), 0u);
}

TEST_F(AddDBTest, AnEnumerationErrorEndsTheListWithWhatItHad) {
    struct Step {
        DataSourceFetchResult result;
        const char16_t* name;
        const char16_t* driver;
    };
    const std::vector<Step> steps = {{DataSourceFetchResult::Found, u"Second", u"Firebird 3"},
                                     {DataSourceFetchResult::Found, u"Other", u"SQLite"},
                                     {DataSourceFetchResult::Found, u"First", u"Firebird 2.5"},
                                     {DataSourceFetchResult::Failed, nullptr, nullptr},
                                     {DataSourceFetchResult::Found, u"After", u"Firebird 3"}};
    auto fetcherFrom = [](std::vector<Step> script) {
        auto at = std::make_shared<std::size_t>(0);
        return [script, at](DataSourceDirection direction, DataSourceEntry& entry) {
            if (direction == DataSourceDirection::First) *at = 0;
            if (*at >= script.size()) return DataSourceFetchResult::End;
            const Step& step = script[(*at)++];
            if (step.result == DataSourceFetchResult::Found) {
                entry.name = step.name;
                entry.description = step.driver;
            }
            return step.result;
        };
    };

    CAddDB dialog;
    dialog.m_fetchDataSource = fetcherFrom(steps);
    Run(dialog, [&](CAddDB* d) {
        EXPECT_EQ(Entries(d), (QStringList{Q(u"First"), Q(u"Second")}));
        EXPECT_EQ(d->m_cbDataSource->currentIndex(), 0);
        d->reject();
    });

    // Failing at once: an empty list, nothing selected, and OK hands on an empty name.
    CAddDB empty;
    empty.m_fetchDataSource = fetcherFrom({{DataSourceFetchResult::Failed, nullptr, nullptr}});
    EXPECT_EQ(Run(empty,
                  [&](CAddDB* d) {
                      EXPECT_EQ(d->m_cbDataSource->count(), 0);
                      EXPECT_EQ(d->m_cbDataSource->currentIndex(), -1);
                      d->m_btnOK->click();
                  }),
              IDOK);
    EXPECT_TRUE(empty.m_strDataSource.IsEmpty());
}

}  // namespace
}  // namespace orvet::test
