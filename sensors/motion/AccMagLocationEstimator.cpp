// The motion and location estimator (see AccMagLocationEstimator.h).
#include "sensors/motion/AccMagLocationEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/FileAccess.h"
#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "core/UnitPaths.h"
#include "core/WebHelpers.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "messaging/hub/HubMediaDistribution.h"
#include "records/LocationPacket.h"
#include "sensors/motion/MagnetometerCalibrationExtension.h"
#include "sensors/motion/TiltCompass.h"

namespace {

// The attribute's name is appended straight to the folder, so the closing slash has to stay; the
// joined path goes through mu::UnitPath before it is opened.
const char kAccelerometerFolder[] = "/sys/bus/i2c/devices/1-0019/";
const char kMagnetometerFolder[] = "/sys/bus/i2c/devices/1-000e/";
const char kEstimatorOffsetsFile[] = "/etc/velmarix/data/VRX/MagnetometerOffsets.txt";
// Raw accelerometer units to m/s2 (1 g is about 17000).
const double kRawToMetres = 9.8 / 17000.0;
// Compass angles are whole hundredths of a degree: 18000 is half a turn, so 9000 becomes pi / 2.
const double kHundredthsToRadians = M_PI / 18000.0;
// A degree of latitude as 60 nautical miles of 1852 m. A degree of longitude is shorter by the
// cosine of the latitude, which the user of this constant has to apply.
const double kMetresPerDegree = 111120.0;
const int kLocationFlags = 0x8C;
const char kDegree[] = "&#x00b0;";

// Saturates instead of wrapping: 40000 becomes 32767, where a bare cast would turn it into -25536
// and flip the sign of an axis.
int16_t ClampInt16(int iValue) {
  return static_cast<int16_t>(std::max(-32768, std::min(32767, iValue)));
}

// Takes off or adds one turn at most, so the input must lie within three half turns of zero. 270
// degrees becomes -90; exactly half a turn stays as it is on either side.
double IntoHalfTurn(double dAngle) {
  if (dAngle > M_PI) return dAngle - 2 * M_PI;
  if (dAngle < -M_PI) return dAngle + 2 * M_PI;
  return dAngle;
}

// Shifting the bits out makes the byte order the same on any host: 1.0 has the bits 0x3F800000 and
// is written as 00 00 80 3F. memcpy reads the bits without breaking the aliasing rules.
void PutFloatLE(unsigned char* p, double dValue) {
  const float fValue = static_cast<float>(dValue);
  uint32_t uBits = 0;
  memcpy(&uBits, &fValue, sizeof uBits);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(uBits >> (8 * i));
}

// Appends formatted pieces to a fixed buffer: a piece is kept only when it
// fits whole, and once one does not fit the rest of that stretch is left out.
class CPieceWriter {
 public:
  // A null buffer counts as size 0, so Add returns before it touches the pointer.
  CPieceWriter(char* szBuffer, int iSize) : m_szBuffer(szBuffer), m_iSize(szBuffer ? iSize : 0) {}
  // The format is argument 2 for the compiler's check because the hidden object pointer is
  // argument 1.
  bool Add(const char* szFormat, ...) __attribute__((format(printf, 2, 3))) {
    const int iLeft = m_iSize - m_iUsed;
    if (iLeft <= 0) return false;
    va_list args;
    va_start(args, szFormat);
    const int iLength = vsnprintf(m_szBuffer + m_iUsed, static_cast<size_t>(iLeft), szFormat, args);
    va_end(args);
    // vsnprintf returns the full length even when it cuts the text, and the terminator needs a
    // byte too: with 10 bytes left, a piece of 10 characters is refused. Putting the terminator
    // back at m_iUsed removes the part already written, so the buffer ends after the last whole
    // piece.
    if (iLength <= 0 || iLength >= iLeft) {
      m_szBuffer[m_iUsed] = '\0';
      return false;
    }
    m_iUsed += iLength;
    return true;
  }
  int Used() const { return m_iUsed; }

 private:
  char* m_szBuffer;
  int m_iSize;
  int m_iUsed = 0;
};

const char* YesNo(bool b) { return b ? "Yes" : "No"; }

}  // namespace

// The location packet's transport-done handler: tells the estimator while
// attached. Each packet in flight holds one reference.
class CLocationTransportRelay : public IDataTransportHandler {
 public:
  explicit CLocationTransportRelay(CAccMagLocationEstimator* pOwner) : m_pOwner(pOwner) {}
  // HandleTransportDone holds the same lock during its whole call into the owner. Once Detach
  // returns, no such call is running and none can start, while the relay itself may live on
  // through the packets' references.
  void Detach() {
    CMutexProtection lock(m_mxOwner);
    m_pOwner = nullptr;
  }
  bool HandleTransportDone(const void*, int, int) override {
    {
      CMutexProtection lock(m_mxOwner);
      if (m_pOwner) (void)m_pOwner->LocationPacketTransportDone();
    }
    // Gives back the reference taken in TimeToSendLocationPacket. It has to come after the lock's
    // block, because the last release may delete the relay together with its mutex.
    Release();
    return true;
  }

 protected:
  // Not public, so a holder of a relay pointer cannot delete it directly; the references decide
  // when it goes.
  ~CLocationTransportRelay() override = default;

 private:
  CMutualExclusion m_mxOwner;
  CAccMagLocationEstimator* m_pOwner GUARDED_BY(m_mxOwner);
};

// ---- Life ----------------------------------------------------------------------------

CAccMagLocationEstimator::CAccMagLocationEstimator()
    : m_pLocationTask(new CScheduledTaskMethod<CAccMagLocationEstimator>(
          this, &CAccMagLocationEstimator::TimeToSendLocationPacket, &CAccMagLocationEstimator::AbortSendingLocationPacket)),
      m_pRelay(new AutoDeleteThreadObjectImpl<CLocationTransportRelay>(this)),
      m_Thread(this, &CAccMagLocationEstimator::MainEstimation) {
  (void)m_evNoJobs.Signal();
  (void)m_evThreadEnded.Signal();
}

// The order matters: the estimation thread goes first, as it schedules jobs; then the task is
// taken out of the scheduler and the jobs still counted are awaited; the relay is detached last,
// for packets that are still in transport.
CAccMagLocationEstimator::~CAccMagLocationEstimator() {
  FUNC_STATE_ENTRY("AMLC::~");
  Terminate();
  // The flag decides and the event only wakes. MainEstimation clears the flag under m_mxThread as
  // its last step, so seeing it false under the same lock means the thread has finished its work
  // here.
  for (;;) {
    {
      CMutexProtection lock(m_mxThread);
      if (!m_bThreadActive) break;
    }
    (void)m_evThreadEnded.Wait(INFINITE_TIMEOUT);
  }
  if (m_pSendingScheduler) (void)m_pSendingScheduler->RemoveTask(m_pLocationTask.get(), nullptr);
  // A job is counted from ScheduleLocationPacket until EndLocationJob, so zero means that neither
  // the sending nor the aborting callback still uses the estimator.
  for (;;) {
    {
      CMutexProtection lock(m_mxJobs);
      if (m_iJobs == 0) break;
    }
    (void)m_evNoJobs.Wait(INFINITE_TIMEOUT);
  }
  m_pRelay->Detach();
  StopSendingDiagnosticPackets();
}

// The pointer is kept, not owned, and is read elsewhere without a lock, so set it before the
// thread and the GPS calls start. Null clears the device but leaves the source ID as it was.
void CAccMagLocationEstimator::SetDevice(CCaptureDeviceBehaviorBase* pDevice) {
  m_pDevice = pDevice;
  if (pDevice) SetSourceDeviceID(pDevice->GetDeviceID());
}

// Without a hub the scheduler is null as well, and ScheduleLocationPacket then takes its failure
// path instead of sending.
void CAccMagLocationEstimator::SetProtocolManagement(IHubMediaDistribution* pHub) {
  CProcessDiagnosis::SetProtocolManagement(pHub);
  m_pHub = pHub;
  m_pSendingScheduler = pHub ? pHub->GetSendingScheduler() : nullptr;
}

void CAccMagLocationEstimator::SetDiagnosticStreamChannel(int iStream, int iChannelIndex) {
  if (iStream < 0 || iStream >= DST_COUNT) return;
  CMutexProtection lock(m_mx);
  // The index is kept twice: this array is what StartStreaming and StopStreaming search by
  // channel, and the copy in the stream's status goes along with each packet sent.
  m_aiChannelIndex[iStream] = iChannelIndex;
  m_aStreams[iStream].m_iChannelIndex = iChannelIndex;
}

// Counted in microseconds, as the factors of 0.000001 at its uses show. Intervals are measured
// with this clock; UtcNow only stamps the learned table entries.
unsigned long long CAccMagLocationEstimator::Now() { return mu::GetTimestamp(); }
unsigned long long CAccMagLocationEstimator::UtcNow() { return mu::GetCurrentUTCTime(); }

// Each step runs even when an earlier one failed, and the result is true only if all three
// succeeded. The wake event is reset here, so Prepare belongs before StartThread: a signal left
// standing by Terminate would end the new thread after its first sample.
bool CAccMagLocationEstimator::Prepare() {
  FUNC_STATE_ENTRY("AMLC::Prepare");
  const std::string sAcc = mu::UnitPath(std::string(kAccelerometerFolder) + "ctrl_reg1");
  const std::string sMag = mu::UnitPath(std::string(kMagnetometerFolder) + "ctrl_reg2");
  const bool bAcc = CFileAccess::SetStrFileContent(sAcc.c_str(), "0x27\n");
  const bool bMag = CFileAccess::SetStrFileContent(sMag.c_str(), "0xA0\n");
  // Axes that the read does not set keep an offset of 0, which leaves their raw values
  // uncorrected.
  int aiOffsets[3] = {0, 0, 0};
  const std::string sOffsets = mu::UnitPath(std::string(kEstimatorOffsetsFile));
  const bool bOffsets =
      CMagnetometerCalibrationExtension::Read3(sOffsets.c_str(), aiOffsets[0], aiOffsets[1], aiOffsets[2]) == 3;
  {
    CMutexProtection lock(m_mx);
    for (int i = 0; i < 3; ++i) m_aiMagOffsets[i] = aiOffsets[i];
  }
  (void)m_evWake.Reset();
  return bAcc && bMag && bOffsets;
}

bool CAccMagLocationEstimator::StartThread() {
  FUNC_STATE_ENTRY("AMLC::ST");
  // The lock is held across the start, so a thread that ends at once cannot clear the flag until
  // this method is through with it.
  CMutexProtection lock(m_mxThread);
  if (m_bThreadActive) return false;
  m_bThreadActive = true;
  (void)m_evThreadEnded.Reset();
  if (!m_Thread.StartThread("motion estimation", nullptr, nullptr)) {
    // Both the flag and the event are put back, or the destructor would wait for a thread that
    // never ran.
    m_bThreadActive = false;
    (void)m_evThreadEnded.Signal();
    return false;
  }
  return true;
}

// Only asks the thread to stop and returns at once; the destructor does the waiting.
void CAccMagLocationEstimator::Terminate() { (void)m_evWake.Signal(); }

bool CAccMagLocationEstimator::ReadSample(SSample& sample) {
  // The paths are built on the first call and then shared by all estimators in the process.
  static const std::string s_sMag = mu::UnitPath(std::string(kMagnetometerFolder) + "axis_field_strengths");
  static const std::string s_sAcc = mu::UnitPath(std::string(kAccelerometerFolder) + "out_axis_accels");
  const int iMag = CMagnetometerCalibrationExtension::Read3(s_sMag.c_str(), sample.aiMag[0], sample.aiMag[1], sample.aiMag[2]);
  const int iAcc = CMagnetometerCalibrationExtension::Read3(s_sAcc.c_str(), sample.aiAcc[0], sample.aiAcc[1], sample.aiAcc[2]);
  // A partly read sample is refused, so the axes of two readings are never mixed.
  return iMag == 3 && iAcc == 3;
}

void CAccMagLocationEstimator::MainEstimation(void*) {
  FUNC_STATE_ENTRY("AMLC::ME");
  for (;;) {
    SSample sample;
    if (ReadSample(sample)) ProcessSample(sample);
    // The wait is both the pace and the stop signal. The time spent on the sample comes on top of
    // it, which is why ProcessSample measures each interval instead of assuming 1 / kSampleRate.
    if (m_evWake.Wait(1000 / kSampleRate)) break;
  }
  // Must come before the flag is cleared, since the destructor may go on from that moment.
  StopSendingDiagnosticPackets();
  // The last step: once the lock is given back the estimator may go.
  CMutexProtection lock(m_mxThread);
  m_bThreadActive = false;
  (void)m_evThreadEnded.Signal();
}

// ---- One cycle ------------------------------------------------------------------------

void CAccMagLocationEstimator::ProcessSample(const SSample& sample) {
  // Everything is worked out under m_mx into a local SCycleOutput, and the sending happens after
  // the lock is given back. Scheduling a location packet can take m_mx itself, as can the end of a
  // packet's transport.
  FUNC_STATE_ENTRY("AMLC::PS");
  SCycleOutput out;
  {
    CMutexProtection lock(m_mx);
    for (int i = 0; i < DST_COUNT; ++i) {
      // StopStreaming only leaves a mark, because the sends use the stream status outside the lock
      // on this thread; resetting the counter here keeps it from changing in the middle of a send.
      if (!m_abResetCounter[i]) continue;
      m_abResetCounter[i] = false;
      m_aStreams[i].m_iSequenceCounter = 0;
    }
    int aiMag[3];
    // The stored offsets are taken off before both the field stream and the compass see the
    // values.
    for (int i = 0; i < 3; ++i) aiMag[i] = sample.aiMag[i] - m_aiMagOffsets[i];
    if (m_abStreaming[DST_CORRECTED_FIELD]) {
      out.bField = true;
      for (int i = 0; i < 3; ++i) out.adField[i] = aiMag[i];
    }
    const double dAx = sample.aiAcc[0], dAy = sample.aiAcc[1], dAz = sample.aiAcc[2];
    const double dMagnitude = std::sqrt(dAx * dAx + dAy * dAy + dAz * dAz);
    double dX = 0;
    // With 17000 units to 1 g, the window is about 0.96 to 1.02 g. Only there is the reading
    // nearly pure gravity and fit to give the tilt; outside it the last angles stay in use.
    if (dMagnitude > 16300 && dMagnitude < 17300) {
      // Taking off the offsets can push a field value out of the 16-bit range, hence the clamping.
      const compass::SCompassAngles angles =
          compass::CompassStep(ClampInt16(sample.aiAcc[0]), ClampInt16(sample.aiAcc[1]), ClampInt16(sample.aiAcc[2]),
                               ClampInt16(aiMag[0]), ClampInt16(aiMag[1]), ClampInt16(aiMag[2]));
      m_iPhi = angles.iPhi;
      m_iTheta = angles.iTheta;
      m_State.iLastPsi = angles.iPsi;
      m_State.bHasCompass = true;
      dX = angles.iGx;
      if (m_abStreaming[DST_COMPASS_PSI]) {
        out.bPsi = true;
        out.iPsi = angles.iPsi;
      }
      if (m_bPreviousInWindow) {
        // The first sample in the window leaves the count at 0, so the reset comes with sample
        // kSampleRate + 1 in a row. Speed that built up from integration errors is dropped and the
        // position returns to where the rest began. It repeats with each further still sample.
        if (++m_iStillCount >= kSampleRate && m_State.bZeroVelocityReset) {
          m_State.dVelocityX = m_State.dVelocityY = 0;
          m_State.dPositionX = m_RestPosition.dX;
          m_State.dPositionY = m_RestPosition.dY;
          m_bFrozen = true;
        }
      } else {
        // The first sample of a still stretch: remembers the position that the reset will return
        // to.
        m_RestPosition.dX = m_State.dPositionX;
        m_RestPosition.dY = m_State.dPositionY;
        m_iStillCount = 0;
      }
      m_bPreviousInWindow = true;
    } else {
      // One sample outside the window ends the rest at once, and integration resumes in this same
      // cycle.
      m_bFrozen = false;
      m_bPreviousInWindow = false;
      // The common frame of the compass: X negated outside the window too.
      dX = -dAx;
    }
    // Until a first sample falls in the window there are no tilt angles, so nothing can be
    // integrated or streamed as acceleration.
    if (m_State.bHasCompass) {
      // The first cycle with angles only starts the clock: there is no interval yet, and the
      // horizontal acceleration is first set at the end of this cycle.
      if (!m_bTimerRunning) {
        m_bTimerRunning = true;
        m_ullTimerStart = Now();
      } else {
        const unsigned long long ullNow = Now();
        const double dSeconds = static_cast<double>(ullNow - m_ullTimerStart) * 0.000001;
        m_ullTimerStart = ullNow;
        // These are the values of the previous cycle, set at the bottom of this block, so each
        // acceleration is applied to the interval that followed its sample.
        const double dHx = m_dRawHx * kRawToMetres, dHy = m_dRawHy * kRawToMetres;
        // Sums the length of the horizontal vector, not its components, so that accelerating and
        // braking do not cancel out. The mean of this sum is what learning and estimating relate
        // to speed.
        m_State.dAccelerationSum += std::sqrt(dHx * dHx + dHy * dHy);
        ++m_State.iAccelerationSamples;
        // The estimate clears the sum and the count, so while estimating is on it runs once per
        // kSampleRate counted samples.
        if (m_State.bEstimating && m_State.iAccelerationSamples >= kSampleRate)
          out.bScheduleLocation = EstimateNewLocation_Unprotected();
        if (m_abStreaming[DST_ACCELERATION]) {
          out.bAcceleration = true;
          out.adAcceleration[0] = dHx;
          out.adAcceleration[1] = dHy;
        }
        if (!m_bFrozen) {
          // The position takes the old speed before that is updated. With speed 2, acceleration 1
          // and 0.1 s, it moves by 0.2 and the speed then becomes 2.1.
          m_State.dPositionX += m_State.dVelocityX * dSeconds;
          m_State.dPositionY += m_State.dVelocityY * dSeconds;
          m_State.dVelocityX += dHx * dSeconds;
          m_State.dVelocityY += dHy * dSeconds;
        }
        if (m_ullCycles % kSampleRate == 0) AppendPosition_Unprotected();
      }
      const double dPhi = m_iPhi * kHundredthsToRadians, dTheta = m_iTheta * kHundredthsToRadians;
      // Turns the reading back by the two tilt angles, so that gravity's share in the horizontal
      // axes is taken out. With both angles 0 the results are just dAy and dX. They are used in
      // the next cycle.
      m_dRawHy = dAy * std::cos(dPhi) - dAz * std::sin(dPhi);
      m_dRawHx = dX * std::cos(dTheta) + dAz * std::sin(dTheta);
    }
    ++m_ullCycles;
  }
  SendCycleOutput(out);
}

void CAccMagLocationEstimator::AppendPosition_Unprotected() {
  m_mx.AssertHeld();
  m_aHistory[m_iHistoryNext].dX = m_State.dPositionX;
  m_aHistory[m_iHistoryNext].dY = m_State.dPositionY;
  // m_iHistoryNext is the next slot to write and, once the ring is full, also the oldest entry.
  // GetPositionsHistory relies on this.
  m_iHistoryNext = (m_iHistoryNext + 1) % kHistorySize;
  if (m_iHistoryCount < kHistorySize) ++m_iHistoryCount;
}

// Runs without m_mx. Results of the sends are dropped: a diagnostic packet that fails is not
// repeated.
void CAccMagLocationEstimator::SendCycleOutput(const SCycleOutput& out) {
  if (out.bField) (void)Send3DVector(out.adField[0], out.adField[1], out.adField[2], m_aStreams[DST_CORRECTED_FIELD]);
  if (out.bPsi) (void)SendAngle(out.iPsi, m_aStreams[DST_COMPASS_PSI]);
  if (out.bAcceleration)
    (void)Send2DVector(out.adAcceleration[0], out.adAcceleration[1], m_aStreams[DST_ACCELERATION]);
  if (out.bScheduleLocation) ScheduleLocationPacket();
}

// The payload is 12 bytes, the three axes in order as little-endian floats.
bool CAccMagLocationEstimator::Send3DVector(double dX, double dY, double dZ, SDiagnosticStreamStatus& status) {
  unsigned char aby[12];
  PutFloatLE(aby, dX);
  PutFloatLE(aby + 4, dY);
  PutFloatLE(aby + 8, dZ);
  return SendDiagPacket(aby, sizeof aby, status);
}

bool CAccMagLocationEstimator::Send2DVector(double dX, double dY, SDiagnosticStreamStatus& status) {
  unsigned char aby[8];
  PutFloatLE(aby, dX);
  PutFloatLE(aby + 4, dY);
  return SendDiagPacket(aby, sizeof aby, status);
}

// Two bytes, low one first, in hundredths of a degree: -9000 is 0xDCD8 and goes out as D8 DC.
bool CAccMagLocationEstimator::SendAngle(int iAngle, SDiagnosticStreamStatus& status) {
  const uint16_t uValue = static_cast<uint16_t>(ClampInt16(iAngle));
  const unsigned char aby[2] = {static_cast<unsigned char>(uValue & 0xFF), static_cast<unsigned char>(uValue >> 8)};
  return SendDiagPacket(aby, sizeof aby, status);
}

bool CAccMagLocationEstimator::StartStreaming(int iChannel) {
  CMutexProtection lock(m_mx);
  // Every stream on this channel is switched on, as several may share one. A channel that matches
  // none changes nothing and still returns true.
  for (int i = 0; i < DST_COUNT; ++i)
    if (m_aiChannelIndex[i] == iChannel) m_abStreaming[i] = true;
  return true;
}

bool CAccMagLocationEstimator::StopStreaming(int iChannel) {
  CMutexProtection lock(m_mx);
  for (int i = 0; i < DST_COUNT; ++i) {
    if (m_aiChannelIndex[i] != iChannel) continue;
    m_abStreaming[i] = false;
    // The thread sets its counter back before its next sample.
    m_abResetCounter[i] = true;
  }
  return true;
}

// ---- GPS ------------------------------------------------------------------------------

void CAccMagLocationEstimator::HandleGPSLocation(double dLatitude, double dLongitude, double, double dDilution) {
  FUNC_STATE_ENTRY("AMLC::HGL");
  bool bNowEstimable = false;
  {
    CMutexProtection lock(m_mx);
    // A fix with a dilution outside 0 to 5 is only counted: position, time and a running
    // estimation stay as they are.
    if (dDilution < 0 || dDilution >= 5.0) {
      ++m_State.iInvalidDilutions;
      return;
    }
    const unsigned long long ullNow = Now();
    // Comes before the time check, so even a fix that is dropped as too early ends the estimation.
    m_State.bEstimating = false;
    // A fix less than 1.8 s after the last is dropped whole, so the acceleration sum goes on
    // covering the full stretch between the two fixes that count.
    if (m_State.bHasFix && ullNow < m_State.ullLastUpdate + 1800000) return;
    // Learns only from two GPS fixes 1.8 to 5 s apart. bHasFix rules out a start point that was
    // estimated. This has to run before the lines below, which overwrite the old position, time
    // and sums it needs.
    if (m_State.bLearning && m_State.bHasFix && ullNow < m_State.ullLastUpdate + 5000000)
      LearnFromNewLocation_Unprotected(ullNow, dLatitude, dLongitude);
    m_State.dLatitude = dLatitude;
    m_State.dLongitude = dLongitude;
    m_State.ullLastUpdate = ullNow;
    m_State.dAccelerationSum = 0;
    m_State.iAccelerationSamples = 0;
    m_State.bHasFix = true;
    // Needs at least one entry in each table. The flag is set once here, so the device is told
    // once, and after m_mx has been given back.
    if (!m_State.bCanEstimate && m_State.bHasCompass && m_iVelocityCount > 0 && m_iAzimuthCount > 0) {
      m_State.bCanEstimate = true;
      bNowEstimable = true;
    }
  }
  if (bNowEstimable && m_pDevice) m_pDevice->SetLocationEstimationActive(true);
}

void CAccMagLocationEstimator::HandleMissingGPSInformation() {
  CMutexProtection lock(m_mx);
  // Without this flag the next usable fix is taken at once, with no 1.8 s wait, and is not learned
  // from, since the stored position may be an estimate by then.
  m_State.bHasFix = false;
  if (m_State.bCanEstimate) m_State.bEstimating = true;
}

void CAccMagLocationEstimator::LearnFromNewLocation_Unprotected(unsigned long long ullNow, double dLatitude,
                                                                double dLongitude) {
  m_mx.AssertHeld();
  if (m_State.iAccelerationSamples <= 0) return;
  const double dAverage = m_State.dAccelerationSum / m_State.iAccelerationSamples;
  // A small mean would make the ratio of speed to acceleration explode: 2 m/s over 0.1 m/s2 gives
  // 20. CalculateVelocity_Unprotected applies the same limit.
  if (dAverage < 1.0) {
    ++m_State.iSmallAccelerations;
    return;
  }
  SLocationPacket from, to;
  from.m_dLatitude = m_State.dLatitude;
  from.m_dLongitude = m_State.dLongitude;
  to.m_dLatitude = dLatitude;
  to.m_dLongitude = dLongitude;
  double dDistance = 0, dAzimuth = 0;
  (void)mu::GetDistanceAndAzimuth(from, to, dDistance, dAzimuth);
  // Stored before the checks, so the page also shows a distance that was refused.
  m_State.dLastDistance = dDistance;
  // Over less than 20 cm the direction between two fixes says little.
  if (dDistance < 0.2) {
    ++m_State.iShortDistances;
    return;
  }
  const unsigned long long ullDelta = ullNow - m_State.ullLastUpdate;
  const uint64_t ullUtc = UtcNow();
  if (ullDelta < 1) return;
  // Microseconds to seconds: 6 m in 2000000 microseconds is 3 m/s. Above 10 m/s the pair is
  // refused as a whole, speed and direction.
  const double dSpeed = dDistance * 1000000.0 / static_cast<double>(ullDelta);
  if (dSpeed > 10.0) {
    ++m_State.iFastVelocities;
    return;
  }
  LearnNewVelocity_Unprotected(ullUtc, dSpeed, dAverage);
  LearnNewAzimuth_Unprotected(ullUtc, dAzimuth);
}

namespace {
// The slot a new entry takes: the next free one, else the oldest (the first
// of equal oldest).
template <class T>
int TableSlot(const T* pTable, int& iCount, int iSize) {
  // Counts the new slot at once, so the caller has to fill the entry before it gives up the lock.
  if (iCount < iSize) return iCount++;
  int iOldest = 0;
  for (int i = 1; i < iCount; ++i)
    if (pTable[i].ullTime < pTable[iOldest].ullTime) iOldest = i;
  return iOldest;
}
}  // namespace

void CAccMagLocationEstimator::LearnNewVelocity_Unprotected(uint64_t ullTime, double dSpeed, double dAverage) {
  m_mx.AssertHeld();
  SVelocityEntry& e = m_aVelocities[TableSlot(m_aVelocities, m_iVelocityCount, kTableSize)];
  e.ullTime = ullTime;
  e.dSpeed = dSpeed;
  e.dAverageAcceleration = dAverage;
  // The average must not be 0. LearnFromNewLocation_Unprotected only passes values of 1.0 or more;
  // other callers have to see to it themselves. 3 m/s at 1.5 m/s2 is stored as the ratio 2.
  e.dRatio = dSpeed / dAverage;
}

void CAccMagLocationEstimator::LearnNewAzimuth_Unprotected(uint64_t ullTime, double dAzimuth) {
  m_mx.AssertHeld();
  // Checked before TableSlot, which would otherwise have counted an entry that stays unfilled.
  if (!m_State.bHasCompass) return;
  SAzimuthEntry& e = m_aAzimuths[TableSlot(m_aAzimuths, m_iAzimuthCount, kTableSize)];
  e.ullTime = ullTime;
  e.dGPSAzimuth = dAzimuth;
  // Pairs the direction of travel from GPS with the heading at that moment;
  // CalculateAzimuthFromMeasurements later adds the turn since then.
  e.dCompassHeading = m_State.iLastPsi * kHundredthsToRadians;
}

// For callers that do not hold m_mx; code already under the lock uses the _Unprotected form.
void CAccMagLocationEstimator::LearnNewVelocity(uint64_t ullTime, double dSpeed, double dAverageAcceleration) {
  CMutexProtection lock(m_mx);
  LearnNewVelocity_Unprotected(ullTime, dSpeed, dAverageAcceleration);
}

void CAccMagLocationEstimator::LearnNewAzimuth(uint64_t ullTime, double dAzimuth) {
  CMutexProtection lock(m_mx);
  LearnNewAzimuth_Unprotected(ullTime, dAzimuth);
}

// ---- Estimation -----------------------------------------------------------------------

double CAccMagLocationEstimator::MedianRatio_Unprotected() const {
  m_mx.AssertHeld();
  // Sorts a copy, so the table keeps its slots. At least one entry is required, which the callers
  // check. An even count takes the upper middle: 1, 2, 4, 8 gives 4. The median keeps a single odd
  // pair of fixes from bending the estimate.
  double adRatios[kTableSize];
  for (int i = 0; i < m_iVelocityCount; ++i) adRatios[i] = m_aVelocities[i].dRatio;
  std::sort(adRatios, adRatios + m_iVelocityCount);
  return adRatios[m_iVelocityCount / 2];
}

bool CAccMagLocationEstimator::CalculateVelocity_Unprotected(double& dVelocity) {
  m_mx.AssertHeld();
  if (m_iVelocityCount <= 0 || m_State.iAccelerationSamples <= 0) return false;
  const double dAverage = m_State.dAccelerationSum / m_State.iAccelerationSamples;
  if (dAverage < 1.0) {
    ++m_State.iSmallAccelerations;
    return false;
  }
  // The reverse of the learning: a median ratio of 2 and a mean of 1.5 m/s2 give 3 m/s. On false,
  // dVelocity is left untouched.
  dVelocity = MedianRatio_Unprotected() * dAverage;
  return true;
}

bool CAccMagLocationEstimator::CalculateVelocityFromMeasurements(double& dVelocity) {
  CMutexProtection lock(m_mx);
  return CalculateVelocity_Unprotected(dVelocity);
}

bool CAccMagLocationEstimator::CalculateAzimuthFromMeasurements(double& dAzimuth) {
  CMutexProtection lock(m_mx);
  // The check for an empty table also keeps the division at the end from having a zero divisor.
  if (!m_State.bHasCompass || m_iAzimuthCount <= 0) return false;
  const double dPsi = m_State.iLastPsi * kHundredthsToRadians;
  double dWeighted = 0, dWeights = 0;
  for (int i = 0; i < m_iAzimuthCount; ++i) {
    // Each entry gives its own estimate: its GPS direction plus the turn since then. Heading 100
    // degrees now, 90 in the entry and GPS 40 give a turn of 10 and an estimate of 50.
    const double d = dPsi - m_aAzimuths[i].dCompassHeading;
    double e = std::fabs(d);
    // The shorter way round: a difference of 350 degrees counts as 10.
    if (e > M_PI) e = 2 * M_PI - e;
    const double dEstimate = IntoHalfTurn(d + m_aAzimuths[i].dGPSAzimuth);
    // Entries with a heading close to the present one count more: weight 1 for no turn, about 0.66
    // for 10 degrees, 0.25 for one radian.
    const double dWeight = 1.0 / (3 * e + 1);
    dWeighted += dWeight * dEstimate;
    dWeights += dWeight;
  }
  dAzimuth = dWeighted / dWeights;
  return true;
}

bool CAccMagLocationEstimator::EstimateNewLocation_Unprotected() {
  m_mx.AssertHeld();
  double dVelocity = 0;
  if (!CalculateVelocity_Unprotected(dVelocity)) {
    // The weak samples are dropped, but ullLastUpdate stays, so the next estimate that succeeds
    // covers this time too.
    m_State.dAccelerationSum = 0;
    m_State.iAccelerationSamples = 0;
    return false;
  }
  const double dPsi = m_State.iLastPsi * kHundredthsToRadians;
  const unsigned long long ullNow = Now();
  // Time since the last position multiplied by the speed: 1000000 microseconds at 3 m/s is 3 m.
  const double dDistance = static_cast<double>(ullNow - m_State.ullLastUpdate) * dVelocity * 0.000001;
  m_State.dLastDistance = dDistance;
  // Heading 0 is north: 3 m add about 0.000027 degrees of latitude. The longitude then uses the
  // updated latitude; at 60 degrees the cosine is 0.5, so the same distance east takes twice as
  // many degrees.
  m_State.dLatitude += std::cos(dPsi) * dDistance / kMetresPerDegree;
  m_State.dLongitude += std::sin(dPsi) * dDistance / (std::cos(m_State.dLatitude * M_PI / 180) * kMetresPerDegree);
  m_State.ullLastUpdate = ullNow;
  bool bSchedule = false;
  // One packet at a time. When one is still under way the position moves on all the same, and
  // since the task reads the state only when it runs, the next packet carries the latest values.
  if (!m_State.bLocationInFlight) {
    m_State.bLocationInFlight = true;
    bSchedule = true;
  }
  m_State.dAccelerationSum = 0;
  m_State.iAccelerationSamples = 0;
  return bSchedule;
}

void CAccMagLocationEstimator::EstimateNewLocation() {
  bool bSchedule = false;
  {
    CMutexProtection lock(m_mx);
    bSchedule = EstimateNewLocation_Unprotected();
  }
  // After the lock, because the failure path of the scheduling takes m_mx.
  if (bSchedule) ScheduleLocationPacket();
}

// ---- The location packet ----------------------------------------------------------------

void CAccMagLocationEstimator::ScheduleLocationPacket() {
  FUNC_STATE_ENTRY("AMLC::SLP");
  {
    CMutexProtection lock(m_mxJobs);
    // Counted before Schedule is called, as the task may run and end its job before that call
    // returns.
    if (m_iJobs++ == 0) (void)m_evNoJobs.Reset();
  }
  if (m_pSendingScheduler && m_pSendingScheduler->Schedule(0, "send location estimation", m_pLocationTask.get(), nullptr,
                                                           nullptr, nullptr, 0))
    return;
  {
    CMutexProtection lock(m_mx);
    // No scheduler, or it refused: no callback will come, so the flag and the job are undone here.
    // A flag left set would block each later location packet.
    m_State.bLocationInFlight = false;
  }
  EndLocationJob();
}

void CAccMagLocationEstimator::EndLocationJob() {
  // The last touch of the estimator by the job: the destructor waits here.
  CMutexProtection lock(m_mxJobs);
  if (--m_iJobs == 0) (void)m_evNoJobs.Signal();
}

void CAccMagLocationEstimator::TimeToSendLocationPacket(IScheduler*, void*, int, bool& bReschedule) {
  FUNC_STATE_ENTRY("AMLC::TTSLP");
  // Runs once per schedule; the next estimate schedules it anew.
  bReschedule = false;
  SBinaryPacketFields* pPacket = m_pHub ? m_pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_LOCATION) : nullptr;
  SLocationPacket location;
  location.m_iDeviceID = GetSourceDeviceID();
  location.m_iFlags = kLocationFlags;
  {
    CMutexProtection lock(m_mx);
    location.m_dLatitude = m_State.dLatitude;
    location.m_dLongitude = m_State.dLongitude;
    location.m_ullTimeStamp = m_State.ullLastUpdate;
    // Without a packet no transport report will follow to clear the flag.
    if (!pPacket) m_State.bLocationInFlight = false;
  }
  if (!pPacket) return EndLocationJob();
  bool bSent = false;
  if (pPacket->AllocateLocationPacket(location) && m_pDevice) {
    pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
    // The packet's reference is taken before the hand-over, because the transport may finish, and
    // release it, before DistributeDeviceLocation returns.
    m_pRelay->AddRef();
    pPacket->m_pChainedTransportHandler = m_pRelay.Get();
    bSent = m_pDevice->DistributeDeviceLocation(location, pPacket);
    if (!bSent) {
      // The packet was not taken, so the handler comes off and its reference is given back here,
      // before the packet returns to the hub.
      pPacket->m_pChainedTransportHandler = nullptr;
      m_pRelay->Release();
    }
  }
  // After a successful hand-over the packet is not touched again, and bLocationInFlight stays set
  // until the relay reports the transport done.
  if (bSent) {
    CMutexProtection lock(m_mx);
    ++m_State.iSentEstimations;
  } else {
    m_pHub->ReturnPacket(pPacket);
    CMutexProtection lock(m_mx);
    m_State.bLocationInFlight = false;
  }
  EndLocationJob();
}

void CAccMagLocationEstimator::AbortSendingLocationPacket(IScheduler*, void*, int) {
  {
    CMutexProtection lock(m_mx);
    // No packet exists yet at this point, so the flag and the job are all there is to undo.
    m_State.bLocationInFlight = false;
  }
  EndLocationJob();
}

bool CAccMagLocationEstimator::LocationPacketTransportDone() {
  // Called with the relay's m_mxOwner held, so the locks are taken in the order m_mxOwner, then
  // m_mx. Never call Detach while holding m_mx.
  CMutexProtection lock(m_mx);
  m_State.bLocationInFlight = false;
  return true;
}

// ---- State for the pages ---------------------------------------------------------------

CAccMagLocationEstimator::SState CAccMagLocationEstimator::GetState() {
  CMutexProtection lock(m_mx);
  // A copy made under the lock, so the caller gets values that belong together.
  return m_State;
}

std::vector<CAccMagLocationEstimator::SVelocityEntry> CAccMagLocationEstimator::GetVelocities() {
  CMutexProtection lock(m_mx);
  // Only the filled entries. Once the table is full the order is by slot, not by age.
  return std::vector<SVelocityEntry>(m_aVelocities, m_aVelocities + m_iVelocityCount);
}

std::vector<CAccMagLocationEstimator::SAzimuthEntry> CAccMagLocationEstimator::GetAzimuths() {
  CMutexProtection lock(m_mx);
  return std::vector<SAzimuthEntry>(m_aAzimuths, m_aAzimuths + m_iAzimuthCount);
}

int CAccMagLocationEstimator::PrintVariablesTable(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("AMLC::PVT");
  double dVelocity = 0, dAzimuth = 0;
  // The two calculations and GetState each take m_mx on their own, so this must not be called with
  // it held, and the values can come from slightly different moments.
  if (!CalculateVelocityFromMeasurements(dVelocity)) dVelocity = 0;
  if (!CalculateAzimuthFromMeasurements(dAzimuth)) dAzimuth = 0;
  const SState s = GetState();
  CPieceWriter w(szBuffer, iSize);
  if (!w.Add("<table border='1'><tr><th>Variable</th><th>Value</th></tr>")) return w.Used();
  const double dAverage = s.iAccelerationSamples > 0 ? s.dAccelerationSum / s.iAccelerationSamples : 0;
  // Labels and values are matched by index: a new row needs its place in both arrays and in the
  // counts of 20. A value longer than 63 characters is cut.
  char acRows[20][64];
  const char* apszLabels[20] = {"Last GPS Location", "Latitude", "Longitude", "Distance", "Estimate location",
                                "Calibrate estimation", "Has compass angles", "Last compass angle",
                                "Accelerometer samples count", "Accelerations Sum", "Acceleration Average",
                                "Can estimate location", "Estimated velocity", "Estimated azimuth",
                                "Invalid dilutions", "Small accelerations", "Short distances", "Fast velocities",
                                "Sent estimations", "Sending location"};
  snprintf(acRows[0], 64, "%s", YesNo(s.bHasFix));
  snprintf(acRows[1], 64, "%.6f%s", s.dLatitude, kDegree);
  snprintf(acRows[2], 64, "%.6f%s", s.dLongitude, kDegree);
  snprintf(acRows[3], 64, "%g m", s.dLastDistance);
  snprintf(acRows[4], 64, "%s", YesNo(s.bEstimating));
  snprintf(acRows[5], 64, "%s", YesNo(s.bLearning));
  snprintf(acRows[6], 64, "%s", YesNo(s.bHasCompass));
  // Whole degrees, cut toward zero: -9050 shows as -90.
  snprintf(acRows[7], 64, "%d%s", s.iLastPsi / 100, kDegree);
  snprintf(acRows[8], 64, "%d", s.iAccelerationSamples);
  snprintf(acRows[9], 64, "%g", s.dAccelerationSum);
  snprintf(acRows[10], 64, "%g", dAverage);
  snprintf(acRows[11], 64, "%s", YesNo(s.bCanEstimate));
  snprintf(acRows[12], 64, "%.2f m/s", dVelocity);
  snprintf(acRows[13], 64, "%.2f%s", dAzimuth * 180 / M_PI, kDegree);
  snprintf(acRows[14], 64, "%d", s.iInvalidDilutions);
  snprintf(acRows[15], 64, "%d", s.iSmallAccelerations);
  snprintf(acRows[16], 64, "%d", s.iShortDistances);
  snprintf(acRows[17], 64, "%d", s.iFastVelocities);
  snprintf(acRows[18], 64, "%d", s.iSentEstimations);
  snprintf(acRows[19], 64, "%s", YesNo(s.bLocationInFlight));
  for (int i = 0; i < 20; ++i)
    if (!w.Add("<tr><td>%s</td><td>%s</td></tr>", apszLabels[i], acRows[i])) return w.Used();
  (void)w.Add("</table>");
  return w.Used();
}

int CAccMagLocationEstimator::PrintVelocitiesTable(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("AMLC::PVelT");
  CPieceWriter w(szBuffer, iSize);
  // Held while formatting, since the entries are read in place.
  CMutexProtection lock(m_mx);
  // Returning here also keeps MedianRatio_Unprotected from being called on an empty table.
  if (m_iVelocityCount == 0) {
    (void)w.Add("No velocities in the table.<br/>");
    return w.Used();
  }
  if (!w.Add("<table border='1'><tr><th>Index</th><th>Time</th><th>GPS Velocity</th><th>Average Acceleration</th>"
             "<th>Ratio</th></tr>"))
    return w.Used();
  for (int i = 0; i < m_iVelocityCount; ++i) {
    const SVelocityEntry& e = m_aVelocities[i];
    if (!w.Add("<tr><td>%d</td><td>%lld</td><td>%g</td><td>%g</td><td>%g</td></tr>", i,
               static_cast<long long>(e.ullTime), e.dSpeed, e.dAverageAcceleration, e.dRatio))
      return w.Used();
  }
  (void)w.Add("</table><br/>Median ratio: %g<br/>", MedianRatio_Unprotected());
  return w.Used();
}

int CAccMagLocationEstimator::PrintAnglesTable(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("AMLC::PAT");
  CPieceWriter w(szBuffer, iSize);
  CMutexProtection lock(m_mx);
  if (m_iAzimuthCount == 0) {
    (void)w.Add("No angles in the table.<br/>");
    return w.Used();
  }
  if (!w.Add("<table border='1'><tr><th>Index</th><th>Time</th><th>GPS Angle</th><th>Compass Angle</th>"
             "<th>Difference</th></tr>"))
    return w.Used();
  for (int i = 0; i < m_iAzimuthCount; ++i) {
    const SAzimuthEntry& e = m_aAzimuths[i];
    // Brought back into half a turn: 170 minus -170 is 340 degrees and shows as -20.
    const double dDifference = IntoHalfTurn(e.dGPSAzimuth - e.dCompassHeading);
    if (!w.Add("<tr><td>%d</td><td>%lld</td><td>%.2f&#x00b0;</td><td>%.2f&#x00b0;</td><td>%.2f&#x00b0;</td></tr>", i,
               static_cast<long long>(e.ullTime), e.dGPSAzimuth * 180 / M_PI, e.dCompassHeading * 180 / M_PI,
               dDifference * 180 / M_PI))
      return w.Used();
  }
  (void)w.Add("</table>");
  return w.Used();
}

int CAccMagLocationEstimator::GetPositionsHistory(char* szBuffer, int iSize) {
  FUNC_STATE_ENTRY("AMLC::GPH");
  CPieceWriter w(szBuffer, iSize);
  CMutexProtection lock(m_mx);
  if (m_iHistoryCount == 0) {
    (void)w.Add("No positions history written.\r\n");
    return w.Used();
  }
  // Allows 20 bytes a line, so 200 bytes show the newest 10 positions at most; a buffer under 20
  // bytes gets none.
  const int n = std::min(iSize / 20, m_iHistoryCount);
  if (n <= 0) return 0;
  // Oldest first: one stretch, or the end of the ring and then its start.
  int aiStretches[2][2] = {{m_iHistoryNext - n, m_iHistoryNext}, {0, 0}};
  // The newest n entries wrap round the end, which needs a full ring. With the next slot at 2 and
  // n at 5, the last 3 slots come first and then slots 0 and 1.
  if (m_iHistoryNext < n) {
    aiStretches[0][0] = kHistorySize - (n - m_iHistoryNext);
    aiStretches[0][1] = kHistorySize;
    aiStretches[1][1] = m_iHistoryNext;
  }
  for (const auto& stretch : aiStretches) {
    for (int i = stretch[0]; i < stretch[1]; ++i)
      if (!w.Add("%.3f, %.2f\r\n", m_aHistory[i].dX, m_aHistory[i].dY)) break;
  }
  return w.Used();
}

// ---- Pages ------------------------------------------------------------------------------

void CAccMagLocationEstimator::WritePage(IWebServerExtContext* pContext, const char* szHead,
                                         int (CAccMagLocationEstimator::*pfnTable)(char*, int), const char* szTail) {
  std::string sPage = szHead;
  std::unique_ptr<char[]> pTable(new char[kPageTableBytes]);
  const int iLength = (this->*pfnTable)(pTable.get(), kPageTableBytes);
  // Appends by length, so an empty table adds nothing and the page still gets its head and tail.
  if (iLength > 0 && iLength < kPageTableBytes) sPage.append(pTable.get(), static_cast<size_t>(iLength));
  sPage += szTail;
  (void)mu::WriteHttpContent("text/html", false, sPage.data(), static_cast<int>(sPage.size()), pContext);
}

bool CAccMagLocationEstimator::Get(IWebServerExtContext* pContext, const char* szPath, bool) {
  FUNC_STATE_ENTRY("AMLC::Get");
  if (!pContext) return false;
  std::string sPath;
  CURLParamsMap params;
  mu::ParseRequestObject(szPath, sPath, params);
  static const char s_szHeadStart[] = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/>";
  // The root is redirected because the pages link to each other by relative names. Paths must
  // match exactly.
  if (sPath == "/") {
    (void)mu::WriteHTMLRedirectCode(pContext, 0, "main_page");
  } else if (sPath == "/main_page") {
    // The joined head is a temporary that lives until the whole call ends, so its c_str() stays
    // valid inside WritePage.
    WritePage(pContext,
              (std::string(s_szHeadStart) + "<meta http-equiv='refresh' content='10'/><title>Location Estimation</title>"
                                            "</head><body><h1>Location Estimation</h1>")
                  .c_str(),
              &CAccMagLocationEstimator::PrintVariablesTable,
              "<br/><a href='velocities'>Velocities</a><br/><a href='angles'>Angles</a></body></html>");
  } else if (sPath == "/velocities") {
    WritePage(pContext,
              (std::string(s_szHeadStart) + "<meta http-equiv='refresh' content='5'/><title>Velocities</title></head>"
                                            "<body><h1>Velocities</h1><a href='main_page'>Main Page</a><br/>")
                  .c_str(),
              &CAccMagLocationEstimator::PrintVelocitiesTable, "</body></html>");
  } else if (sPath == "/angles") {
    WritePage(pContext,
              (std::string(s_szHeadStart) + "<meta http-equiv='refresh' content='5'/><title>Angles</title></head>"
                                            "<body><h1>Angles</h1><a href='main_page'>Main Page</a><br/>")
                  .c_str(),
              &CAccMagLocationEstimator::PrintAnglesTable, "</body></html>");
  } else {
    // Nothing has been written for an unknown path. True means only that the path was known, as
    // the results of writing are not looked at.
    return false;
  }
  return true;
}
