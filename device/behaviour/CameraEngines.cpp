// First forms of the PTZ engines: every operation answers "not supported"
// and sends nothing, until the engines are built.
#include "device/behaviour/CameraEngines.h"

CPelco::CPelco(ICameraEngineBufferSender* pSender, IScheduler* pScheduler)
    : m_pSender(pSender), m_pScheduler(pScheduler) {}
CPelco::~CPelco() = default;
int CPelco::Move(const SMoveCameraParams&) { return CER_NOT_SUPPORTED; }
int CPelco::Zoom(const SZoomCameraParams&) { return CER_NOT_SUPPORTED; }
int CPelco::Focus(const SCameraFocusParams&) { return CER_NOT_SUPPORTED; }
int CPelco::SetIris(const SCameraIrisParams&) { return CER_NOT_SUPPORTED; }
int CPelco::SaveAs(int, int) { return CER_NOT_SUPPORTED; }
int CPelco::MoveTo(int, int) { return CER_NOT_SUPPORTED; }
int CPelco::DisplayMenu(int) { return CER_NOT_SUPPORTED; }
int CPelco::GoPreset(int, int) { return CER_NOT_SUPPORTED; }

CVisca::CVisca(ICameraEngineBufferSender* pSender, IScheduler* pScheduler)
    : m_pSender(pSender), m_pScheduler(pScheduler) {}
CVisca::~CVisca() = default;
int CVisca::Move(const SMoveCameraParams&) { return CER_NOT_SUPPORTED; }
int CVisca::Zoom(const SZoomCameraParams&) { return CER_NOT_SUPPORTED; }
int CVisca::Focus(const SCameraFocusParams&) { return CER_NOT_SUPPORTED; }
int CVisca::SetIris(const SCameraIrisParams&) { return CER_NOT_SUPPORTED; }
int CVisca::SaveAs(int, int) { return CER_NOT_SUPPORTED; }
int CVisca::MoveTo(int, int) { return CER_NOT_SUPPORTED; }
int CVisca::DisplayMenu(int) { return CER_NOT_SUPPORTED; }
int CVisca::GoPreset(int, int) { return CER_NOT_SUPPORTED; }
