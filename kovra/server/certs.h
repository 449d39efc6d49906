#pragma once
// The server's TLS files in the Kovra home: a CA of its own (certs/ca.crt, which app servers
// trust, and certs/ca.key) and a server certificate it signs (certs/server.crt, server.key).
// Made on first run, reused after; a server certificate that lacks a host name asked for, or
// ends within 30 days, is made again under the same CA. Keys are written owner-only.
//
// Threads: call from one thread; files are replaced atomically.

#include <string>
#include <vector>

#include "base/result.h"

namespace kovra::server {

struct CertFiles {
  std::string ca_cert;  // paths
  std::string cert;
  std::string key;
  bool made_ca = false;    // this call made the CA
  bool made_cert = false;  // this call made the server certificate
};

// Makes or reuses the files under `home`/certs for `hosts` (DNS names or IP addresses).
tavik::base::Result<CertFiles> EnsureCertificates(const std::string& home,
                                                  const std::vector<std::string>& hosts);

// The DNS names and IP addresses a PEM certificate names (its subjectAltName).
std::vector<std::string> CertificateHosts(const std::string& pem);

}  // namespace kovra::server
