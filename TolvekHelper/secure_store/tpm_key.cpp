#include "TolvekHelper/secure_store/key_agreement.hpp"

namespace tolvek {

std::unique_ptr<KeyAgreement> makeTpmKeyAgreement(const std::string&) { return nullptr; }

}  // namespace tolvek
