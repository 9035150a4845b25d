// Keeping secrets out of log lines and saved logs. Whatever turns a document,
// a command line or a URL into log text passes it through these first.
//
// A secret name is a name whose local part (after any "prefix:") contains
// "Password", "Passwd", "AuthCode", "Secret" or "PrivateKey" in any letter case. Masking
// replaces a secret value by g_wszMaskedSecret, whatever its length; an empty
// value stays empty.
#pragma once

#include <string>

class CEasyXMLNode;
class CVariablesSubTree;

namespace mu {

// The text that stands in for a hidden value.
extern const wchar_t g_wszMaskedSecret[];
extern const char g_szMaskedSecret[];

bool IsSecretName(const wchar_t* pName, int iLength);
bool IsSecretName(const std::wstring& wsName);
bool IsSecretName(const std::string& sName);

// Masks the secret values in free text; returns the number masked:
//   name=value, name: value, name="value", "name":"value" (JSON), with a
//     secret name (the value ends at white space or , ; & < > ) ] } or, when
//     quoted, at the closing quote);
//   -name value and --name value (command-line options with a secret name);
//   <prefix:SecretName attr="...">value< (element text in XML text);
//   scheme://user:value@host (the password of a URL).
int MaskSecretsInText(std::wstring& wsText);
int MaskSecretsInText(std::string& sText);

// Masks an element and everything below it, in place: every attribute with a
// secret name, the text of every element with a secret name, and the value of
// a name/value pair element (an element with attributes whose local names
// are "Name" and "Value", such as a log message parameter) whose name is a
// secret name. The other texts and attribute values go through
// MaskSecretsInText. Returns the number masked. Meant for copies about to be
// saved or shown, never for documents that are still in use.
int MaskSecretsInXML(CEasyXMLNode xnElement);

// Masks, in place, the text of every element and the value of every
// attribute below xnElement (itself included) whose name pfnIsSecretName
// accepts, when not empty: for a document's own secrets that the general
// rule does not know. Returns the number masked.
int MaskNamedValuesInXML(CEasyXMLNode xnElement, bool (*pfnIsSecretName)(const std::wstring&));

// Masks what stored settings treat as secret beyond MaskSecretsInXML: the
// attributes and elements whose local name ends in "Key" (media and VPN
// keys), "PIN" or "PIN2" (the SIM's codes) or holds "PassPhrase" (Wi-Fi).
// Returns the number masked.
int MaskStoredSecretsInXML(CEasyXMLNode xnElement);
// Both masks, as a settings document given out carries them.
int MaskStoredDocument(CEasyXMLNode xnElement);
// Where the incoming tree carries the mask that the masked form gave out for
// a value, the value of the plain form comes back. The plain and masked
// trees have one shape; elements pair by name and order.
void RestoreMaskedValues(CVariablesSubTree* pIncoming, CVariablesSubTree const* pPlain,
                         CVariablesSubTree const* pMasked);

}  // namespace mu
