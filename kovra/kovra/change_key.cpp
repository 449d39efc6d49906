// The encryption report and the key change: a rewrite of the information file only.
#include <mutex>

#include "base/format.h"
#include "kovra/kovra/db.h"
#include "kovra/kovra/keys_source.h"

namespace kovra {

EncryptionInfo DB::GetEncryption() const {
  const storage::Info info = store_->GetInfo();
  EncryptionInfo out;
  out.Encrypted = info.Encrypted();
  out.Algorithm = info.Encryption;
  out.KeySource = info.KeySource;
  return out;
}

void DB::SetKeyKDF(const keys::KDF& kdf) { key_kdf_ = std::make_shared<const keys::KDF>(kdf); }

Status DB::ChangeKey(const Options& opt) {
  std::lock_guard w(write_mu_);
  store_->Settle();  // before mu_: staged commits publish under it
  std::unique_lock l(mu_);
  if (closed_) return ErrClosed;
  const storage::Info old = store_->GetInfo();
  if (!old.Encrypted()) {
    return Error("kovra: the database is not encrypted; use Reencrypt to encrypt it");
  }
  if (opt.Encrypt == Encryption::kNone) return Error("kovra: ChangeKey cannot remove encryption");
  auto km = NewKeyMaterial(opt, old.ContainerID, dek_, key_kdf_.get());
  if (!km) return km.error();
  // The store writes the new file durably (file and directory flushed) before answering, so
  // the old entry is deleted only once a power loss can no longer bring the old file back.
  if (auto st = store_->SetKeyInfo(km->info); !st) {
    // The failure may come after the rename, so the new file may be the one on disk. Only
    // once the old key fields are durably back is the new key's entry safe to delete.
    if (store_->SetKeyInfo(old).ok()) km->undo();
    return st;
  }
  if (old.KeySource == "keychain" && !old.KeyRef.empty() && opt.Keys != nullptr) {
    (void)opt.Keys->Delete(old.KeyRef);
  }
  return {};
}

}  // namespace kovra
