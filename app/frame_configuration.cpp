// The main frame's two users of the configuration file: the reader that fills
// the model for the user interface, and the writer behind the Save command.
#include "app/main_frame.h"
#include "app/opc_server_app.h"
#include "config/config_file.h"
#include "config/database_rules.h"
#include "da/da_callback.h"
#include "model/single_vectors.h"
#include "platform/message_box.h"
#include "platform/string_table.h"

namespace {

constexpr UINT kIdsSaveError = 61219;

// A copy of the record's file fields with an empty catalogue.
DBRecord FileFieldsOf(const DBRecord& record) {
    DBRecord copy;
    SetName(copy.name, record.name);
    SetName(copy.login, record.login);
    SetName(copy.password, record.password);
    return copy;
}

}  // namespace

BOOL CMainFrame::ReadConfiguration() {
    auto reader = ConfigFileReader::Open(m_szConfigPath);
    if (!reader) return FALSE;
    if (!reader->ReadHeader()) return FALSE;

    CSingleVectors* model = CSingleVectors::GetInstance();
    const DWORD count = reader->ReadCount();
    for (DWORD i = 0; i < count; ++i) {
        DBRecord record;
        reader->ReadRecord(record);
        // Past the end of the file a record has an empty name, which no
        // catalogue read accepts, so a count beyond the file ends the loop here.
        if (!ReadCatalogue(record)) return FALSE;
        model->EnsureDBState(record.name);
        model->m_DBs.push_back(std::move(record));
    }
    return TRUE;
}

BOOL CMainFrame::SaveConfiguration() {
    CSingleVectors* model = CSingleVectors::GetInstance();
    for (const DBRecord& record : model->m_DBs) {
        DBRecord probe = FileFieldsOf(record);
        if (!ReadCatalogue(probe)) {
            MessageBoxW(GetSafeHwnd(), LoadResString(kIdsDataSourceAccessError),
                        LoadResString(kIdsEntryError), MB_ICONERROR);
            return FALSE;
        }
    }

    // A new file is written beside the old one and renamed into place, so a
    // failed save leaves the old configuration whole.
    if (!WriteConfigFile(m_szConfigPath, model->m_DBs)) {
        MessageBoxW(GetSafeHwnd(), LoadResString(kIdsSaveError), LoadResString(kIdsEntryError), MB_ICONERROR);
        return FALSE;
    }

    if (m_pApp != nullptr && m_pApp->m_pDACallback != nullptr)
        m_pApp->m_pDACallback->LoadConfiguration(m_pApp->m_szConfigPath);
    OnConfigurationSaved();
    return TRUE;
}
