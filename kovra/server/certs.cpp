/*
 * Makes, checks and reuses a small private CA and the server certificate it signs, with OpenSSL.
 * EnsureCertificates loads the CA pair or creates it, then keeps the server pair if Reusable
 * accepts the certificate and its key matches, and otherwise issues a new one through NewKey and
 * MakeCert. Files go to disk through WriteFile, a key before its certificate, so that an
 * interrupted run leaves a state the next run can detect. OpenSSL objects are held in owning
 * pointers whose null means a failed parse or allocation.
 */
#include "kovra/server/certs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "base/format.h"
#include "crypto/random.h"

namespace kovra::server {

using tavik::base::Error;
using tavik::base::Errorf;
using tavik::base::Result;
using tavik::base::Status;

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// In seconds, the unit X509_gmtime_adj and time_t arithmetic use here: 825 days are 71,280,000.
constexpr long kDay = 24 * 3600;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Written beside, flushed, renamed over and the directory flushed: a crash leaves the old file
// or the new one.
Status WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary file lies in the target's directory, because rename is atomic only within one
  // file system. A leftover from an interrupted run is unlinked first, or O_EXCL would make the
  // open fail.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL makes sure this call creates the file, so `mode` applies from the first byte; an
  // existing file would keep its own permissions.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("create %s: %s", tmp, std::strerror(errno));
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from `off`; a signal before anything
  // was written (EINTR) just tries again.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int e = errno;
      ::close(fd);
      return Errorf("write %s: %s", tmp, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) return Errorf("write %s: %s", tmp, std::strerror(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("rename %s: %s", path, std::strerror(errno));
  }
  // `path` needs a slash for this to give its directory; the callers pass paths under certs/.
  // Syncing the directory makes the rename itself last, and a failure there is not reported.
  const std::string dir = path.substr(0, path.rfind('/'));
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return Status();
}

// Makes one level only, so the parent must exist. A directory already there is accepted and its
// permissions are left as they are.
Status MakeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("mkdir %s: %s", dir, std::strerror(errno));
  }
  return Status();
}

Error SslError(std::string_view what) {
  return Errorf("certificates: %s failed", std::string(what));
}

// Runs an OpenSSL PEM writer against a memory BIO. The text belongs to the BIO, so it is copied
// into the string before the BIO is freed.
std::string Pem(const std::function<int(BIO*)>& write) {
  BioPtr mem(BIO_new(BIO_s_mem()), &BIO_free);
  write(mem.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The 16 bytes hold either family: IPv4 fills 4 of them, IPv6 all.
bool IsIP(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Builds an extension from OpenSSL's configuration syntax. The context gives it both certificates,
// which "hash" and "keyid" need to find the subject's and the issuer's key. X509_add_ext stores a
// copy, so the extension is freed here.
Status AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return SslError("certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return Status();
}

// A certificate for `key`, named `cn`, signed by `issuer_key` (itself when no issuer).
Result<CertPtr> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                         long days, bool ca, const std::vector<std::string>& hosts) {
  CertPtr cert(X509_new(), &X509_free);
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  tavik::crypto::MustFillRandom(serial);
  // Clears the top bit, so the serial has at most 127 random bits and stays positive in ASN.1
  // without an extra leading byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so a client whose clock runs up to an hour behind still accepts a
  // new certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The name is copied, so for a self-signed certificate the CN must already be in `name` here.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert.get();
  if (ca) {
    // pathlen:0 lets this CA sign end certificates but no further CAs.
    if (auto st = AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"); !st)
      return st.error();
    if (auto st = AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign"); !st)
      return st.error();
  } else {
    std::string san;
    for (const auto& h : hosts) san += (san.empty() ? "" : ",") + std::string(IsIP(h) ? "IP:" : "DNS:") + h;
    if (auto st = AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE"); !st)
      return st.error();
    if (auto st = AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature"); !st)
      return st.error();
    if (auto st = AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth"); !st) return st.error();
    if (auto st = AddExt(cert.get(), iss, NID_subject_alt_name, san); !st) return st.error();
  }
  // "hash" is computed from the certificate's public key, so the key must be set by now. The CA
  // gets this identifier too, and the certificates it signs refer to it below.
  if (auto st = AddExt(cert.get(), iss, NID_subject_key_identifier, "hash"); !st) return st.error();
  if (issuer) {
    if (auto st = AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always"); !st)
      return st.error();
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return SslError("signing");
  return cert;
}

Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return SslError("key generation");
  return key;
}

// No cipher is given, so the PEM holds the key in the clear; the 0600 mode the callers pass to
// WriteFile is what restricts it.
std::string KeyPem(EVP_PKEY* key) {
  return Pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string CertPem(X509* cert) {
  return Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
}

// Null when the text holds no readable certificate. The BIO reads straight from `pem` without a
// copy, which is fine as both end with this call.
CertPtr ParseCert(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return CertPtr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
}

KeyPtr ParseKey(const std::string& pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
}

// Whether the server certificate still serves: signed by the CA, covering every host, not
// ending within 30 days.
bool Reusable(const std::string& cert_pem, X509* ca, const std::vector<std::string>& hosts) {
  CertPtr cert = ParseCert(cert_pem);
  if (!cert) return false;
  KeyPtr ca_pub(X509_get_pubkey(ca), &EVP_PKEY_free);
  // Checks the signature only; dates and names are compared below.
  if (X509_verify(cert.get(), ca_pub.get()) != 1) return false;
  time_t soon = std::time(nullptr) + 30 * kDay;
  // X509_cmp_time gives -1 for a time not after `soon` and 0 for an error, so an unreadable date
  // also leads to a new certificate. With 31 days left it is kept, with 29 it is replaced.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0) return false;
  const auto have = CertificateHosts(cert_pem);
  // Names are compared byte for byte. Names in the certificate beyond those asked for do no harm.
  return std::all_of(hosts.begin(), hosts.end(), [&](const std::string& h) {
    return std::find(have.begin(), have.end(), h) != have.end();
  });
}

}  // namespace

// Empty for text that does not parse and for a certificate without the extension. Entries of other
// kinds, such as e-mail addresses, are skipped.
std::vector<std::string> CertificateHosts(const std::string& pem) {
  std::vector<std::string> out;
  CertPtr cert = ParseCert(pem);
  if (!cert) return out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const auto* s = g->d.dNSName;
      // ASN.1 strings carry a length and need not end in a zero byte, hence the explicit size.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const auto* s = g->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {};
      const int len = ASN1_STRING_length(s);
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
        out.emplace_back(buf);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

Result<CertFiles> EnsureCertificates(const std::string& home, const std::vector<std::string>& hosts) {
  if (auto st = MakeDir(home); !st) return st.error();
  const std::string dir = home + "/certs";
  if (auto st = MakeDir(dir); !st) return st.error();
  CertFiles f{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  const std::string ca_key_path = dir + "/ca.key";

  CertPtr ca(nullptr, &X509_free);
  KeyPtr ca_key(nullptr, &EVP_PKEY_free);
  // Both files must be readable to reuse the CA; when either is not, a new pair is made.
  if (auto pem = ReadFile(f.ca_cert), kpem = ReadFile(ca_key_path); pem && kpem) {
    ca = ParseCert(*pem);
    ca_key = ParseKey(*kpem);
    // A pair that is present but damaged or mismatched is an error, not a reason to replace it:
    // clients may already trust this CA, and a new one would cut them off.
    if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1) {
      return Errorf("certificates: %s and %s do not make a CA; move them away to make new ones",
                    f.ca_cert, ca_key_path);
    }
  } else {
    auto key = NewKey();
    if (!key) return key.error();
    auto cert = MakeCert(key->get(), "Kovra server CA", nullptr, key->get(), 3650, true, {});
    if (!cert) return cert.error();
    // Key first: if a first run stops between the two writes, ca.crt is missing and the next run
    // makes a fresh pair.
    if (auto st = WriteFile(ca_key_path, KeyPem(key->get()), 0600); !st) return st.error();
    if (auto st = WriteFile(f.ca_cert, CertPem(cert->get()), 0644); !st) return st.error();
    ca = std::move(*cert);
    ca_key = std::move(*key);
    f.made_ca = true;
  }

  auto cert_pem = ReadFile(f.cert);
  auto key_pem = ReadFile(f.key);
  // A CA made just now cannot have signed an older server certificate, so the files on disk are
  // not considered.
  if (!f.made_ca && cert_pem && key_pem && Reusable(*cert_pem, ca.get(), hosts)) {
    KeyPtr key = ParseKey(*key_pem);
    CertPtr cert = ParseCert(*cert_pem);
    // Catches a new key beside an old certificate, which a run stopped between the two writes
    // below leaves; both are then made again.
    if (key && cert && X509_check_private_key(cert.get(), key.get()) == 1) return f;
  }
  auto key = NewKey();
  if (!key) return key.error();
  // The first host becomes the subject's CN, while all of them go into the subjectAltName. The
  // CA's own key signs it, for 825 days.
  auto cert = MakeCert(key->get(), hosts.empty() ? "localhost" : hosts[0], ca.get(), ca_key.get(),
                       825, false, hosts);
  if (!cert) return cert.error();
  if (auto st = WriteFile(f.key, KeyPem(key->get()), 0600); !st) return st.error();
  if (auto st = WriteFile(f.cert, CertPem(cert->get()), 0644); !st) return st.error();
  f.made_cert = true;
  return f;
}

}  // namespace kovra::server
