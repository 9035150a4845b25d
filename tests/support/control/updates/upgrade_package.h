// Signed software upgrade packages made as a maker makes them: the images
// and "partitions.txt" in a folder, the signature by openssl over the
// SHA-512 of the list and the named images, the archive by GNU tar and
// gzip. The signing key is made per test and its public half written to the
// unit's upgrade keys file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/UnitPaths.h"
#include "support/test_tools.h"

namespace upgtest {

struct SImage {
  std::string m_sName;
  std::string m_sData;
};

// A deterministic image of that size whose bytes depend on the seed.
inline std::string Pattern(size_t uSize, unsigned uSeed) {
  std::string s(uSize, '\0');
  unsigned x = uSeed * 2654435761u + 1;
  for (size_t i = 0; i < uSize; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Makes an Ed25519 key in sDir ("key.pem") and returns its public key as
// 64 hex digits.
inline std::string MakeKey(const std::string& sDir, const std::string& sName = "key") {
  const std::string sKey = sDir + "/" + sName + ".pem";
  if (vrxtest::RunShell("openssl genpkey -algorithm ed25519 -out " + Quote(sKey) + " 2>/dev/null") != 0) return "";
  std::string sHex = vrxtest::ShellOutput("openssl pkey -in " + Quote(sKey) +
                                          " -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \\n'");
  return sHex;
}

// Writes the unit's keys file with these lines.
inline void WriteKeys(const std::string& sText) {
  const std::string sPath = mu::UnitPath(std::string("/etc/velmarix/data/VRX/UpgradeKeys.txt"));
  vrxtest::MakeParentFolders(sPath);
  vrxtest::WriteFile(sPath, sText);
}

struct SPackageOptions {
  bool m_bSign = true;
  std::string m_sKeyName = "key";      // the key in the work folder that signs
  // The images hashed after the list, in order; unless m_bSignedGiven, all
  // the images of the package in the order given.
  bool m_bSignedGiven = false;
  std::vector<std::string> m_vSigned;
  // After signing: the image whose first byte is flipped (empty: none).
  std::string m_sTamperImage;
};

// Makes sDir/sPackage.tgz from the list and images; returns its path.
inline std::string MakePackage(const std::string& sDir, const std::string& sPackage, const std::string& sList,
                               const std::vector<SImage>& vImages, const SPackageOptions& options = SPackageOptions()) {
  const std::string sWork = sDir + "/" + sPackage + ".d";
  vrxtest::RunShell("rm -rf " + Quote(sWork) + " && mkdir -p " + Quote(sWork));
  vrxtest::WriteFile(sWork + "/partitions.txt", sList);
  std::string sMembers = "partitions.txt";
  std::string sHashed = "partitions.txt";
  for (const SImage& image : vImages) {
    vrxtest::WriteFile(sWork + "/" + image.m_sName, image.m_sData);
    sMembers += " " + Quote(image.m_sName);
  }
  if (!options.m_bSignedGiven) {
    for (const SImage& image : vImages) sHashed += " " + Quote(image.m_sName);
  } else {
    for (const std::string& s : options.m_vSigned) sHashed += " " + Quote(s);
  }
  if (options.m_bSign) {
    const std::string sKey = sDir + "/" + options.m_sKeyName + ".pem";
    vrxtest::RunShell("cd " + Quote(sWork) + " && cat " + sHashed + " | openssl dgst -sha512 -binary > ../" +
                      sPackage + ".digest && openssl pkeyutl -sign -rawin -inkey " + Quote(sKey) + " -in ../" +
                      sPackage + ".digest -out partitions.sig");
    sMembers += " partitions.sig";
  }
  if (!options.m_sTamperImage.empty()) {
    std::string sData = vrxtest::ReadFile(sWork + "/" + options.m_sTamperImage);
    if (!sData.empty()) sData[0] = static_cast<char>(sData[0] ^ 1);
    vrxtest::WriteFile(sWork + "/" + options.m_sTamperImage, sData);
  }
  const std::string sOut = sDir + "/" + sPackage + ".tgz";
  vrxtest::RunShell("cd " + Quote(sWork) + " && tar --format=gnu -cf - " + sMembers + " | gzip -9 > " + Quote(sOut));
  return sOut;
}

}  // namespace upgtest
