#include "ai/SecretStore.h"

#include "core/Installed.h"

namespace quorvel {

std::shared_ptr<SecretStore> secretStore() { return installed<SecretStore>().get(); }

std::shared_ptr<SecretStore> setSecretStore(std::shared_ptr<SecretStore> store) {
    return installed<SecretStore>().set(std::move(store));
}

}  // namespace quorvel
