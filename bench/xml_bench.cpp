// Parsing and writing XML messages (1 and 4 KB) and a 200 KB settings
// document, beside expat and pugixml on the same input in the same run. The
// reported time is ours alone; the counters x_expat and x_pugixml give our
// time divided by theirs (above 1: we are slower). Our parse includes the
// UTF-8 to wide conversion and builds the element tree; expat only reports
// events to empty handlers; pugixml builds its own tree. Our write produces
// UTF-8 text as messages are sent; pugixml writes its tree unformatted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/XmlDocument.h"

#ifdef VRX_HAVE_EXPAT
#include <expat.h>
#endif
#ifdef VRX_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

const char g_szNS[] = "http://www.velmarix.com/VRX";

// A status message with as many channels as fit in about uTarget bytes.
std::string MakeMessage(size_t uTarget) {
  std::string s = "<vrx:Message xmlns:vrx=\"" + std::string(g_szNS) +
                  "\"><vrx:CaptureDeviceStatus vrx:DeviceID=\"VRX-000123\" vrx:Time=\"2024/05/01 12:00:00\">";
  for (int i = 0; s.size() + 40 < uTarget; ++i) {
    std::string sIndex = std::to_string(i);
    s += "<vrx:Channel vrx:Bitrate=\"" + std::to_string(1000000 + i * 1000) +
         "\" vrx:Codec=\"H264\" vrx:Index=\"" + sIndex +
         "\" vrx:State=\"Recording\"><vrx:Name>Front camera " + sIndex +
         " &amp; mic</vrx:Name><vrx:Location>48.8566,2.3522</vrx:Location></vrx:Channel>";
  }
  s += "</vrx:CaptureDeviceStatus></vrx:Message>";
  return s;
}

// A parameters file of about uTarget bytes: groups with lists, passwords
// with escapes and non-ASCII descriptions.
std::string MakeSettings(size_t uTarget) {
  std::string s = "<?xml version='1.0' encoding='UTF-8'?><vrx:DeviceApplicationParameters xmlns:vrx=\"" +
                  std::string(g_szNS) + "\" vrx:Version=\"3\">";
  for (int g = 0; s.size() + 100 < uTarget; ++g) {
    std::string sGroup = std::to_string(g);
    s += "<vrx:Group vrx:Index=\"" + sGroup + "\" vrx:Name=\"Group " + sGroup +
         "\"><vrx:Servers __merge_options=\"erase_children\">";
    for (int i = 0; i < 4; ++i) {
      s += "<vrx:Server vrx:Address=\"10.0." + sGroup + "." + std::to_string(i) +
           "\" vrx:Enabled=\"True\" vrx:Port=\"12654\"/>";
    }
    s += "</vrx:Servers><vrx:Password>p&amp;ss&lt;" + sGroup +
         "&gt;</vrx:Password><vrx:Description>Cam\xc3\xa9ra \xe2\x82\xac " + sGroup +
         "</vrx:Description><vrx:Enabled>True</vrx:Enabled></vrx:Group>";
  }
  s += "</vrx:DeviceApplicationParameters>";
  return s;
}

const std::string& Input(int64_t iKind) {
  static const std::string s1K = MakeMessage(1024);
  static const std::string s4K = MakeMessage(4096);
  static const std::string s200K = MakeSettings(200 * 1024);
  return iKind == 0 ? s1K : iKind == 1 ? s4K : s200K;
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

#ifdef VRX_HAVE_EXPAT
void XMLCALL OnStart(void* pCount, const XML_Char*, const XML_Char**) { ++*static_cast<long*>(pCount); }
void XMLCALL OnEnd(void*, const XML_Char*) {}
void XMLCALL OnText(void*, const XML_Char*, int) {}
#endif

#ifdef VRX_HAVE_PUGIXML
struct SStringWriter : pugi::xml_writer {
  std::string m_s;
  void write(const void* pData, size_t uSize) override {
    m_s.append(static_cast<const char*>(pData), uSize);
  }
};
#endif

void SetRatios(benchmark::State& state, double dOurs, double dExpat, double dPugi) {
  if (dExpat > 0) state.counters["x_expat"] = dOurs / dExpat;
  if (dPugi > 0) state.counters["x_pugixml"] = dOurs / dPugi;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Input(state.range(0)).size()));
}

void BM_XmlParse(benchmark::State& state) {
  const std::string& s = Input(state.range(0));
  double dOurs = 0, dExpat = 0, dPugi = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    {
      CEasyXML xml;
      if (!xml.LoadFromText(s.data(), static_cast<int>(s.size())).IsValid()) {
        state.SkipWithError("parse failed");
        break;
      }
      benchmark::DoNotOptimize(xml.GetRoot().GetSubTree());
    }
    Clock::time_point t1 = Clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    dOurs += Seconds(t0, t1);
#ifdef VRX_HAVE_EXPAT
    {
      long lElements = 0;
      XML_Parser p = XML_ParserCreate(nullptr);
      XML_SetUserData(p, &lElements);
      XML_SetElementHandler(p, OnStart, OnEnd);
      XML_SetCharacterDataHandler(p, OnText);
      XML_Parse(p, s.data(), static_cast<int>(s.size()), 1);
      XML_ParserFree(p);
      benchmark::DoNotOptimize(lElements);
    }
#endif
    Clock::time_point t2 = Clock::now();
#ifdef VRX_HAVE_PUGIXML
    {
      pugi::xml_document doc;
      doc.load_buffer(s.data(), s.size(), pugi::parse_default, pugi::encoding_utf8);
      benchmark::DoNotOptimize(doc.first_child());
    }
#endif
    Clock::time_point t3 = Clock::now();
#ifdef VRX_HAVE_EXPAT
    dExpat += Seconds(t1, t2);
#endif
#ifdef VRX_HAVE_PUGIXML
    dPugi += Seconds(t2, t3);
#endif
  }
  SetRatios(state, dOurs, dExpat, dPugi);
}

void BM_XmlWrite(benchmark::State& state) {
  const std::string& s = Input(state.range(0));
  CEasyXML xml;
  xml.LoadFromText(s.data(), static_cast<int>(s.size()));
#ifdef VRX_HAVE_PUGIXML
  pugi::xml_document doc;
  doc.load_buffer(s.data(), s.size(), pugi::parse_default | pugi::parse_declaration,
                  pugi::encoding_utf8);
#endif
  double dOurs = 0, dPugi = 0;
  std::string sOut;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    xml.GetXML(sOut);
    benchmark::DoNotOptimize(sOut.data());
    Clock::time_point t1 = Clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    dOurs += Seconds(t0, t1);
#ifdef VRX_HAVE_PUGIXML
    SStringWriter writer;
    writer.m_s.reserve(s.size());
    doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    benchmark::DoNotOptimize(writer.m_s.data());
    dPugi += Seconds(t1, Clock::now());
#endif
  }
  SetRatios(state, dOurs, 0, dPugi);
}

}  // namespace

// Arguments: 0 a 1 KB message, 1 a 4 KB message, 2 the 200 KB settings.
BENCHMARK(BM_XmlParse)->Arg(0)->Arg(1)->Arg(2)->UseManualTime();
BENCHMARK(BM_XmlWrite)->Arg(0)->Arg(1)->Arg(2)->UseManualTime();
