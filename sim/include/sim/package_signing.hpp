// Signing an update package as its maker does: "SHA256.sig" in the package
// folder, a signify signature with the checksum list embedded, so that
// `signify -C -p KEY.pub -x SHA256.sig` verifies the folder; and the key
// pairs that sign and verify it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velq::sim::signing {

// A public key's file name, as the appliance and a package keep keys:
// "NAME.pub".
bool IsKeyFileName(std::string_view name);

// The files the signature covers, as the list names them (sorted): every
// regular file at the folder's top level but the signature, and the keys
// "update-keys/*.pub". Anything else in the folder (a link, a FIFO, another
// folder, a key folder entry that is not a regular *.pub) is refused: a
// maker signs files, never what a link points at.
std::optional<std::vector<std::string>> PackageFiles(const std::string& folder, std::string* error);

// "SHA256 (NAME) = HEX\n" for each file, each read once from a descriptor
// opened without following a link.
std::optional<std::string> ChecksumList(const std::string& folder, const std::vector<std::string>& files,
                                        std::string* error);

// Signs the folder's files with the unencrypted signify secret key file and
// writes (replaces) FOLDER/SHA256.sig. Prints nothing.
bool SignPackage(const std::string& folder, const std::string& secretKeyFile, std::string* error);

// Whether the file is an unencrypted signify secret key (the reason in
// `error` otherwise), so that a package is not built for nothing.
bool CheckSecretKeyFile(const std::string& path, std::string* error);

// Writes a new key pair PREFIX.sec (0600) and PREFIX.pub (0644) in signify's
// formats; refuses to replace a file that is there.
bool MakeKeyPair(const std::string& prefix, std::string* error);

// The contents of a signify public key file after checking its form (the
// reason in `error` otherwise).
std::optional<std::string> ReadPublicKeyFile(const std::string& path, std::string* error);

// The public key files "*.pub" of a folder, sorted; refused when it holds
// none.
std::optional<std::vector<std::string>> PublicKeysIn(const std::string& folder, std::string* error);

// Writes the checked key file into FOLDER under its own name (0644),
// making the folder when needed.
bool PlacePublicKey(const std::string& keyFile, const std::string& folder, std::string* error);

}  // namespace velq::sim::signing
