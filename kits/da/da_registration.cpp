// Registration of the DA server class: the executable's registration script
// (resource REGISTRY 5) applied to the registry store, %MODULE% standing for
// the executable's path.
#include "kits/da/da_kit.h"
#include "kits/da/da_kit_state.h"
#include "platform/module_path.h"
#include "platform/registrar.h"
#include "res/resources.h"

namespace {

BOOL ApplyRegistrationScript(bool doRegister) {
    // The kit learns of the class it serves in StartDAServer.
    if (!DAKitState::Instance().IsStarted()) return FALSE;
    const WCHAR* script = LoadRegistrationScript(kDaRegistrationScriptId);
    const std::u16string modulePath = ModulePath();
    if (script == nullptr || modulePath.empty()) return FALSE;
    const RegistrarVariables variables = {{u"MODULE", modulePath}};
    return SUCCEEDED(UpdateRegistryFromScript(script, variables, doRegister)) ? TRUE : FALSE;
}

}  // namespace

BOOL RegisterServer() {
    return ApplyRegistrationScript(true);
}

BOOL UnregisterServer() {
    return ApplyRegistrationScript(false);
}
