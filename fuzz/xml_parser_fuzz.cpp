// Feeds arbitrary bytes to the XML parser, as encoded text (as messages
// arrive) and as raw wide characters, and checks that it accepts only text
// well-formed in the encoding its bytes and declaration name and Unicode
// characters, that no raw line character survives in a way the writer could
// not write back (a value read from bytes has no raw tab or line end, a text
// no raw carriage return unless a reference put it there), that what it
// accepts is written as text (wide and UTF-8) it reads back, that the written form settles after one round (a
// text that begins with white space loses it once), and that copying,
// merging and removing work on whatever tree it built.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/TextConversion.h"
#include "core/XmlDocument.h"
#include "core/XmlEncoding.h"
#include "core/XmlTree.h"
#include "core/XmlWriter.h"

namespace {

void CheckTree(CVariablesTree& tree) {
  std::wstring wsFirst, wsSecond, wsThird;
  if (!tree.ToXML(wsFirst)) __builtin_trap();
  if (wsFirst.size() != tree.ToXMLLength()) __builtin_trap();
  CVariablesTree second;
  if (!second.FromXML(wsFirst.data(), wsFirst.size())) __builtin_trap();
  second.ToXML(wsSecond);
  CVariablesTree third;
  if (!third.FromXML(wsSecond.data(), wsSecond.size())) __builtin_trap();
  third.ToXML(wsThird);
  if (wsSecond != wsThird) __builtin_trap();

  // Copy, merge with itself and with a copy, remove children by name.
  CVariablesSubTree* pRoot = tree.GetRoot();
  CVariablesTree copy;
  copy.AppendClone(pRoot, nullptr);
  copy.GetRoot()->MergeWith(pRoot);
  pRoot->MergeWith(pRoot);
  if (!pRoot->m_vChildren.empty()) {
    CVariablesSubTree* pFirst = pRoot->m_vChildren[0];
    pRoot->MergeWith(pFirst);  // may erase the update's own element
  }
  if (!copy.GetRoot()->m_vChildren.empty()) {
    std::wstring wsName = copy.GetRoot()->m_vChildren[0]->m_wsName;
    copy.GetRoot()->RemoveChildrenByName(wsName.c_str());
    for (size_t i = 0; i < copy.GetRoot()->m_vChildren.size(); ++i) {
      if (copy.GetRoot()->m_vChildren[i]->m_iPosition != static_cast<int>(i)) __builtin_trap();
    }
  }
  std::wstring wsLocal, wsURI;
  for (CVariablesSubTree* pChild : copy.GetRoot()->m_vChildren) pChild->GetNameAndURI(wsLocal, wsURI);
}

// Every element below pRoot, without recursion.
void CheckNoRawLineCharacters(CVariablesSubTree const* pRoot) {
  std::vector<CVariablesSubTree const*> vPending = {pRoot};
  while (!vPending.empty()) {
    CVariablesSubTree const* p = vPending.back();
    vPending.pop_back();
    for (auto const& a : p->m_mapAttributes) {
      if (a.second.find_first_of(L"\t\r\n") != std::wstring::npos) __builtin_trap();
    }
    if (p->m_wsText.find(L'\r') != std::wstring::npos) __builtin_trap();
    vPending.insert(vPending.end(), p->m_vChildren.begin(), p->m_vChildren.end());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uSize) {
  if (uSize > (1 << 20)) return 0;

  CEasyXML xml;
  CEasyXMLNode xnRoot = xml.LoadFromText(reinterpret_cast<const char*>(pData), static_cast<int>(uSize));
  if (xnRoot.IsValid()) {
    // Only text well-formed in the encoding it names is ever accepted.
    std::wstring wsInput;
    EXMLEncoding eUsed = EXMLEncoding::eUnknown;
    if (mu::DecodeXMLBytes(reinterpret_cast<const char*>(pData), uSize, wsInput, eUsed) !=
        EXMLDecodeResult::eDecoded) {
      __builtin_trap();
    }
    // Without '&' in the input no reference can have put a tab or a line
    // character into a value, nor a carriage return into a text.
    if (wsInput.find(L'&') == std::wstring::npos) CheckNoRawLineCharacters(xnRoot.GetSubTree());
    // What is written as UTF-8 reads back as the same document.
    std::string sUTF8;
    if (!xml.GetXML(sUTF8)) __builtin_trap();
    CEasyXML back;
    if (!back.LoadFromText(sUTF8.data(), static_cast<int>(sUTF8.size())).IsValid()) __builtin_trap();
    std::string sAgain;
    back.GetXML(sAgain);
    CEasyXML third;
    if (!third.LoadFromText(sAgain.data(), static_cast<int>(sAgain.size())).IsValid()) __builtin_trap();
    std::string sThird;
    third.GetXML(sThird);
    if (sThird != sAgain) __builtin_trap();
    CEasyXMLNode xnCopy = xnRoot.AppendChild(xnRoot);
    xnRoot.MergeWith(xnCopy);
    std::wstring ws;
    xnRoot.GetChildByName(L"vrx:Message").GetChildByName(L"x", L"u").GetTextValue(ws);
  }

  // The same bytes as wide characters of any value.
  std::vector<wchar_t> vWide(uSize / sizeof(wchar_t));
  if (!vWide.empty()) std::memcpy(vWide.data(), pData, vWide.size() * sizeof(wchar_t));
  CVariablesTree tree;
  if (tree.FromXML(vWide.data(), vWide.size())) {
    for (wchar_t c : vWide) {
      if (c == 0) break;  // counted text ends at a zero
      uint32_t u = static_cast<uint32_t>(c);
      if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) __builtin_trap();
    }
    CheckTree(tree);
  }
  CVariablesTree fromText;
  std::wstring wsText;
  xml.GetXML(wsText);
  if (!wsText.empty() && fromText.FromXML(wsText.data(), wsText.size())) CheckTree(fromText);
  return 0;
}
