#include "ui/db_tree.h"

#include <QMouseEvent>
#include <QProxyStyle>
#include <QStyleFactory>
#include <algorithm>

#include "app/main_frame.h"
#include "app/opc_server_app.h"
#include "da/da_callback.h"
#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "platform/message_box.h"
#include "platform/string_table.h"
#include "ui/add_db_dialog.h"
#include "ui/database_locks.h"
#include "ui/param_list.h"
#include "ui/qt_message_box.h"
#include "ui/qt_text.h"
#include "ui/resource_ids.h"

namespace {

constexpr std::size_t kLabelCapacity = 300;

CSingleVectors& Model() {
    return *CSingleVectors::GetInstance();
}

// The dotted lines and the plus/minus boxes of the classic tree control, drawn
// inside whatever style the rest of the window uses.
class TreeLinesStyle : public QProxyStyle {
public:
    explicit TreeLinesStyle(QStyle* lines) : m_lines(lines) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorBranch && m_lines != nullptr) {
            m_lines->drawPrimitive(element, option, painter, widget);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

private:
    QStyle* m_lines;
};

// The parent takes the new item over.
QTreeWidgetItem* AddChildItem(QTreeWidgetItem* parent, const QString& text) {
    auto* item = new QTreeWidgetItem(QStringList{text});
    parent->addChild(item);
    return item;
}

// Any tag of the record that a DA client still holds: the kit refers to it
// from a group item (InUse), or an AddTag has handed it out and no RemoveTag
// has taken it back yet. Such a tag must not be destroyed. Under m_cs.
bool HasHeldTags(const DBRecord& record) {
    for (const PointRecord& point : record.points)
        for (const ChannelRecord& channel : point.channels)
            for (const ParamRecord& param : channel.params)
                for (const CDBTag* tag : param.tags)
                    if (tag != nullptr && (tag->InUse() || tag->addCount != 0)) return true;
    return false;
}

// Under m_cs.
bool IsInUse(const WCHAR* name) {
    const DBStateRecord* state = Model().FindDBState(name);
    return state != nullptr && state->inUse != 0;
}

// Withdraws every tag's DA item and destroys the tags, emptying the record's
// catalogue. The caller holds the database's locks and has made sure that no
// tag is held. The HDA items stay until the configuration is applied again.
void Discard(DBRecord& record, CDACallback* callback) {
    for (PointRecord& point : record.points) {
        for (ChannelRecord& channel : point.channels) {
            for (ParamRecord& param : channel.params) {
                for (CDBTag*& tag : param.tags) {
                    if (tag == nullptr) continue;
                    if (callback != nullptr) callback->DeleteTagItem(tag);
                    delete tag;
                    tag = nullptr;
                }
                param.tags.clear();
            }
            channel.params.clear();
        }
        point.channels.clear();
    }
    record.points.clear();
}

// The state follows the record's new name; a state already carrying that
// name stands for it, and the old one goes. Under m_cs.
void RenameState(const WCHAR* oldName, const WCHAR* newName) {
    CSingleVectors& model = Model();
    if (TextEquals(oldName, newName)) return;
    DBStateRecord* old = model.FindDBState(oldName);
    if (old == nullptr) return;
    if (model.FindDBState(newName) == nullptr) {
        SetName(old->name, newName);
        return;
    }
    model.m_DBStates.erase(model.m_DBStates.begin() + (old - model.m_DBStates.data()));
}

// Under m_cs: the state goes with the last record of its name.
void RemoveStateOf(const WCHAR* name) {
    CSingleVectors& model = Model();
    if (model.FindDBIndex(name) >= 0) return;
    auto& states = model.m_DBStates;
    auto found = std::find_if(states.begin(), states.end(),
                              [&](const DBStateRecord& state) { return TextEquals(state.name, name); });
    if (found != states.end()) states.erase(found);
}

}  // namespace

CDBTree::CDBTree(QWidget* parent) : QTreeWidget(parent) {
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setExpandsOnDoubleClick(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformRowHeights(true);
    auto* style = new TreeLinesStyle(QStyleFactory::create(QStringLiteral("Windows")));
    style->setParent(this);
    setStyle(style);
    connect(this, &QTreeWidget::itemSelectionChanged, this, &CDBTree::OnSelChanged);
}

void CDBTree::Fill() {
    clear();
    m_hRoot = new QTreeWidgetItem(this, QStringList{ToQString(LoadResString(IDS_DATABASES))});
    QTreeWidgetItem* last = m_hRoot;
    for (const DBRecord& db : Model().m_DBs) {
        QTreeWidgetItem* dbItem = AddChildItem(m_hRoot, ToQString(db.name));
        last = dbItem;
        for (const PointRecord& point : db.points) {
            QTreeWidgetItem* pointItem = AddChildItem(dbItem, ToQString(point.name));
            last = pointItem;
            for (const ChannelRecord& channel : point.channels) {
                for (const ParamRecord& param : channel.params) {
                    WCHAR label[kLabelCapacity];
                    if (channel.name[0] != 0)
                        FormatText(label, u"%s %s", param.name, channel.name);
                    else
                        CopyText(label, param.name);
                    last = AddChildItem(pointItem, ToQString(label));
                }
            }
        }
    }
    // Every item was made visible as it came: the tree stands fully expanded
    // and scrolled to its last item.
    expandAll();
    scrollToItem(last);
}

bool CDBTree::IsDatabaseItem(const QTreeWidgetItem* item) const {
    return item != nullptr && item != topLevelItem(0) && m_hRoot != nullptr && item->parent() == m_hRoot;
}

int CDBTree::RecordIndexOf(const QTreeWidgetItem* item) const {
    if (!IsDatabaseItem(item)) return -1;
    return Model().FindDBIndex(ToU16(item->text(0)).c_str());
}

QTreeWidgetItem* CDBTree::GetSelectedItem() const {
    const QList<QTreeWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? nullptr : selected.front();
}

void CDBTree::SelectItem(QTreeWidgetItem* item) {
    if (item == nullptr) return;
    setCurrentItem(item);
    item->setSelected(true);
    scrollToItem(item);
}

int CDBTree::GetSelectedDBIndex() const {
    return RecordIndexOf(GetSelectedItem());
}

void CDBTree::OnSelChanged() {
    if (m_pParamList == nullptr) return;
    m_pParamList->DeleteAllItems();
    const int index = GetSelectedDBIndex();
    if (index >= 0) m_pParamList->ShowDatabase(Model().m_DBs[static_cast<std::size_t>(index)]);
}

void CDBTree::mouseDoubleClickEvent(QMouseEvent* event) {
    // Result 1 of the notification: no expanding or collapsing, wherever it lands.
    event->accept();
    OnDblClk();
}

void CDBTree::OnDblClk() {
    const int index = GetSelectedDBIndex();
    if (index < 0) return;
    CSingleVectors& model = Model();
    const DBRecord& record = model.m_DBs[static_cast<std::size_t>(index)];
    bool held = false;
    {
        CriticalSectionLock lock(model.m_cs);
        if (IsInUse(record.name)) return;  // active DA items: no change now, and no message
        held = HasHeldTags(record);
    }
    if (held) {
        ShowHeldByClients();
        return;
    }

    CAddDB dialog(nullptr);
    CopyText(dialog.m_szName, record.name);
    CopyText(dialog.m_szOldName, record.name);
    CopyText(dialog.m_szLogin, record.login);
    CopyText(dialog.m_szPassword, record.password);
    dialog.m_bEdit = 1;
    if (dialog.DoModal() != IDOK) return;

    // The dialog does not touch the model, so the record is where it was.
    const DBRecord& current = model.m_DBs[static_cast<std::size_t>(index)];
    const bool real = !TextEquals(dialog.m_szName, current.name) ||
                      !TextEquals(current.login, dialog.m_szLogin) ||
                      !TextEquals(current.password, dialog.m_szPassword);
    if (real) {
        NewConnection change;
        CopyText(change.name, dialog.m_szName);
        CopyText(change.login, dialog.m_szLogin);
        CopyText(change.password, dialog.m_szPassword);
        NameBuffer oldName;
        CopyText(oldName, current.name);
        if (!ApplyChange(oldName, change)) return;
    }
    m_bChanged = 1;
    OnSelChanged();
}

bool CDBTree::ApplyChange(const WCHAR* oldName, const NewConnection& change) {
    // The catalogue is read before any lock is taken: opening a database may
    // take long, and DA and HDA threads wait for m_cs.
    DBRecord fresh;
    SetName(fresh.name, change.name);
    SetName(fresh.login, change.login);
    SetName(fresh.password, change.password);
    const BOOL reached = m_pFrame != nullptr && m_pFrame->ReadCatalogue(fresh);

    // Clients may have taken items while the dialog was open.
    const Release released = ReleaseRecord(oldName, [&](DBRecord& record, int) {
        SetName(record.name, change.name);
        SetName(record.login, change.login);
        SetName(record.password, change.password);
        if (reached) {
            record.points = std::move(fresh.points);
            RenameState(oldName, change.name);
        }
    });
    if (released == Release::kMissing) return false;
    if (released == Release::kHeld) {
        ShowHeldByClients();
        return false;
    }
    if (!reached)
        MessageBoxW(HandleOf(this), LoadResString(IDS_DATA_SOURCE_ACCESS_ERROR), LoadResString(IDS_ERROR),
                    MB_ICONERROR);

    Fill();
    QTreeWidgetItem* first = topLevelItem(0);
    const QString name = ToQString(change.name);
    for (int i = 0; first != nullptr && i < first->childCount(); ++i) {
        if (first->child(i)->text(0) == name) {
            SelectItem(first->child(i));
            break;
        }
    }
    return true;
}

int CDBTree::DeleteSelectedDB() {
    const int index = GetSelectedDBIndex();
    if (index < 0) return kDeleted;
    CSingleVectors& model = Model();
    NameBuffer name;
    CopyText(name, model.m_DBs[static_cast<std::size_t>(index)].name);

    const Release released = ReleaseRecord(name, [&](DBRecord&, int current) {
        model.m_DBs.erase(model.m_DBs.begin() + current);
        RemoveStateOf(name);
    });
    if (released == Release::kHeld) {
        ShowHeldByClients();
        return kRefused;
    }
    return kDeleted;
}

CDBTree::Release CDBTree::ReleaseRecord(const WCHAR* name,
                                        const std::function<void(DBRecord&, int)>& change) {
    CSingleVectors& model = Model();
    DatabaseLocks locks(name);
    const int index = model.FindDBIndex(name);
    if (index < 0) return Release::kMissing;
    DBRecord& record = model.m_DBs[static_cast<std::size_t>(index)];
    if (IsInUse(name) || HasHeldTags(record)) return Release::kHeld;
    CDACallback* callback =
        m_pFrame != nullptr && m_pFrame->m_pApp != nullptr ? m_pFrame->m_pApp->m_pDACallback : nullptr;
    Discard(record, callback);
    model.RemoveRuntime(name);
    change(record, index);
    return Release::kReleased;
}

void CDBTree::ShowHeldByClients() {
    MessageBoxW(HandleOf(this), LoadResString(IDS_DB_HELD_BY_CLIENTS), LoadResString(IDS_ERROR),
                MB_ICONERROR);
}
