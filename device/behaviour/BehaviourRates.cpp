// Rate adaptation: once a second the behaviour weighs the pressure on its
// media queues, the monitors' connections, the resend failures, the
// encoder's frame-rate verdict and the unit's heat, then lowers or raises
// the bitrate and frame rate of each streaming video channel's encoder
// parameter sets by fixed steps, between fixed floors and what the
// operator requested. The hub is asked first to relieve the load (it slows
// file uploads). Every accepted change is told to the monitors with a
// rates-change packet from the sending thread.
//
// The steps are integer arithmetic (x3/4 and x6/5, truncated) so that the
// same inputs give the same rates on every build. A step the board refuses
// puts the set's previous rates back.
#include "core/FunctionState.h"
#include "core/PreciseTimer.h"
#include "device/behaviour/CaptureDeviceBehaviorBase.h"
#include "messaging/hub/MessagingProtocolManagement.h"

namespace {

using SEncoderParams = CCaptureDeviceStatus::SVideoChannelStatus::SVideoEncoderParams;

// Neither rate is lowered below these.
constexpr int kBitrateFloor = 2000;
constexpr int kFrameRateFloor = 2;
// Queue delays, microseconds.
constexpr long long kLongLocalDelay = 4000000;
// Together with kLongLocalDelay this leaves a dead band: from one second up to four seconds of
// local delay a run neither lowers nor raises for that delay, so the rates do not swing at a
// single threshold.
constexpr long long kLocalRestorableDelay = 999999;
constexpr long long kLongRemoteDelay = 1200000;
// The remote queue has the same kind of band, between just under half a second and 1.2 seconds.
constexpr long long kRemoteImprovableDelay = 499999;
// The heat state of a unit too hot to stream at full rates.
constexpr int kHot = 2;
// Rate-change masks of ApplyVideoChannelParams: bitrate, frame rate, and
// the bit that tells the board the change is rate adaptation's.
constexpr unsigned int kBitrateAndFrameRate = 0x3;
constexpr unsigned int kRateAdaptation = 0x4000;

// Indices of the reduction reason counters.
enum EReductionReason {
  RR_LONG_REMOTE_QUEUE = 0,
  RR_LONG_LOCAL_QUEUE = 1,
  RR_HIGH_FRAME_RATE = 2,
  RR_SEND_FAILURES = 3,
  RR_HIGH_RESEND_FAILURES = 4,
  RR_HIGH_TEMPERATURE = 5,
};

// The frame rate in proportion to the bitrate, rounded; -1 without a
// requested bitrate to divide by.
long long ProportionalFrameRate(const SEncoderParams& params) {
  // Minus one cannot be mistaken for a real result, and both callers' floor tests then leave the
  // frame rate alone. With 4000 and 30 requested and a bitrate of 3000, (90000 + 2000) / 4000
  // gives 23. The product is formed in 64 bits because bitrate times frame rate can pass the range
  // of int.
  if (params.m_iRequestedBitrate <= 0) return -1;
  const long long llRequested = params.m_iRequestedBitrate;
  return (static_cast<long long>(params.m_iBitrate) * params.m_iRequestedFrameRate +
          llRequested / 2) /
         llRequested;
}

// 3 high and not falling, 2 high but falling or middling, 1 low, 0 none.
int SaturationClass(double dSaturation, double dPrevious) {
  // A rise from 0.5 to 0.7 is class 3, a fall from 0.8 to 0.7 is class 2: a queue that is already
  // draining does not call for another reduction. A negative saturation gives 0, which ModifyRates
  // treats like a low one.
  if (dSaturation >= 0.6 && dSaturation >= dPrevious) return 3;
  if (dSaturation >= 0.3) return 2;
  if (dSaturation >= 0.0) return 1;
  return 0;
}

// One rate above its floor is enough, because a step may lower the frame rate while the bitrate
// has no room left.
bool AboveFloor(const SEncoderParams& params) {
  return params.m_iBitrate > kBitrateFloor || params.m_iFrameRate > kFrameRateFloor;
}

}  // namespace

// ---- The periodic run ------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::UpdateRatesChanged() {
  // Takes the state lock itself, so ModifyRates calls it between its own locked blocks.
  CMutexProtection lock(m_mtxState);
  m_RatesChangedTimer.StartTimer();
}

// Scheduler callback with the behaviour as its context. What ModifyRates returns does not matter
// here: the job goes on even when a run found nothing to change or no hub.
void CCaptureDeviceBehaviorBase::ModifyRatesTime(IScheduler*, void* pContext, int,
                                                 bool& bReschedule) {
  auto* pThis = static_cast<CCaptureDeviceBehaviorBase*>(pContext);
  bReschedule = false;
  if (!pThis || pThis->IsTerminating()) return;
  (void)pThis->ModifyRates();
  // Asked a second time because termination may have begun while ModifyRates was at work.
  bReschedule = !pThis->IsTerminating();
}

// One run takes its measurements, compares them with those of the run before, reduces, then
// restores, and last stores the measurements for the next comparison. True means that encoder
// rates moved; relief given by the hub alone returns false.
bool CCaptureDeviceBehaviorBase::ModifyRates() {
  FUNC_STATE_ENTRY("CDBB::MR");
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return false;
  const int iDeviceID = GetDeviceID();
  // Working on a copy keeps the hub calls below on one consistent status without holding the state
  // lock across them.
  const CCaptureDeviceStatus status = CopyDeviceStatus();

  int iRecordingChannels = 0;
  int iBroadcastChannels = 0;
  pHub->GetNumDeviceActiveVidChannels(status, iRecordingChannels, iBroadcastChannels);
  unsigned int uPackets = 0;
  unsigned int uResent = 0;
  unsigned int uFailed = 0;
  pHub->GetVideoResendStats(status, uPackets, uResent, uFailed, true);
  const double dSaturation = pHub->GetDeviceWorstRemoteQueueSaturation(iDeviceID);

  long long llPrevLocalDelay = 0;
  long long llPrevRemoteDelay = 0;
  double dPrevSaturation = -1.0;
  int iPrevFailures = 0;
  {
    // The four values are read under one lock and kept in locals, since the members are
    // overwritten at the end of the run.
    CMutexProtection lock(m_mtxState);
    llPrevLocalDelay = m_llPreviousLocalQueueDelay;
    llPrevRemoteDelay = m_llPreviousRemoteQueueDelay;
    dPrevSaturation = m_dPreviousWorstRemoteSaturation;
    iPrevFailures = m_iPreviousPacketSendFailures;
  }
  const int iSaturationClass = SaturationClass(dSaturation, dPrevSaturation);

  // Nothing streamed: only the hub's own load is adjusted, and this run
  // leaves no trace for the next.
  if (iRecordingChannels == 0 && iBroadcastChannels == 0) {
    // Class 2 does neither, so the hub's load stays as it is while the queue is middling or
    // falling. Only the remote flag is passed.
    if (iSaturationClass <= 1)
      (void)pHub->RestoreSystemLoad(false, true, false);
    else if (iSaturationClass == 3)
      (void)pHub->ReduceSystemLoad(false, true, false);
    // This return comes before TakePacketSendFailures and before the previous values are stored,
    // so the next streaming run compares itself with the last streaming one.
    return false;
  }

  const long long llLocalDropped = GetLocalPacketsTotalDroppedSize();
  const long long llRemoteDropped = GetRemotePacketsTotalDroppedSize();
  const long long llLocalDelay = GetLocalPacketsQueueDelayTime();
  const long long llRemoteDelay = GetRemotePacketsQueueDelayTime();
  const EMediaFeedbackReportStatus eFrameRateStatus = GetFrameRateStatus();
  const int iHeatState = CalculateHeatState();
  // Taken and cleared at once: failures counted while this run goes on
  // belong to the next one.
  const int iFailures = TakePacketSendFailures();

  // The two limits leave a neutral band. Of 160 packets, more than 20 failures is high, up to 10
  // is low, and 11 to 20 is neither. With no packets at all the result is low; with fewer than 8 a
  // single failure is already high.
  const bool bHighResendFailures = uFailed > uPackets / 8;
  const bool bLowResendFailures = uFailed <= uPackets / 16;
  const bool bLocalDropped = llLocalDropped > 0;
  // Dropped data is enough by itself. A delay must be over the limit and also not shrinking: 5
  // seconds after 6 does not count as long, because the queue is recovering.
  const bool bLongLocalQueue =
      bLocalDropped || (llLocalDelay > kLongLocalDelay && llLocalDelay >= llPrevLocalDelay);
  const bool bLocalRestorable = llLocalDelay <= kLocalRestorableDelay && !bLocalDropped;
  const bool bFailuresGrew = iFailures > iPrevFailures;
  // These starting values are the verdict for a remote queue that dropped data: too long, and no
  // improvement. The other signs are weighed only when nothing was dropped.
  bool bLongRemoteQueue = true;
  bool bMayImprove = false;
  if (llRemoteDropped <= 0) {
    bLongRemoteQueue = bFailuresGrew || iSaturationClass == 3 ||
                       (llRemoteDelay > kLongRemoteDelay && llRemoteDelay >= llPrevRemoteDelay);
    // Improvement asks for every sign to be good at once, whereas one bad sign is enough to call
    // the queue long. A single send failure in this run rules it out.
    bMayImprove = llRemoteDelay <= kRemoteImprovableDelay && iSaturationClass <= 1 && iFailures == 0;
  }
  const bool bHighFrameRate = eFrameRateStatus == MFRS_LOSSES_ABOVE_1_16;
  // Only this heat state forces a reduction. Other nonzero states do not reduce, but they do hold
  // back the remote improvement below, which needs state 0.
  const bool bHot = iHeatState == kHot;

  // A high frame-rate verdict counts on both sides; resend failures and heat count only on the
  // remote one.
  const bool bReduceLocal = bLongLocalQueue || bHighFrameRate;
  const bool bReduceRemote = bLongRemoteQueue || bHighFrameRate || bHighResendFailures || bHot;
  bool bReducedSomething = false;
  bool bChanged = false;
  if (bReduceLocal || bReduceRemote) {
    // The encoders are touched only when the hub answers that it had nothing to relieve. If it did
    // relieve something, the effect is awaited and the encoder rates stay for this run.
    if (pHub->ReduceSystemLoad(bReduceLocal, bReduceRemote, bHighFrameRate)) {
      bReducedSomething = true;
    } else if (ReduceStreamingParameters(bReduceLocal, bReduceRemote)) {
      bReducedSomething = true;
      bChanged = true;
    }
  }

  const bool bImproveRemote = bMayImprove && bLowResendFailures && iHeatState == 0;
  // All four signs must be missing before restoring is skipped. One good sign lets the attempt go
  // on, even in a run that has just reduced; the conditions for each set then decide what may
  // rise.
  const bool bNothingToRestore = !bLocalRestorable && !bMayImprove &&
                                 eFrameRateStatus != MFRS_GOOD && !bLowResendFailures;
  if (!bNothingToRestore) {
    // Restoring goes in the opposite order to reducing: encoder rates come first, and the hub gets
    // its load back only when no encoder step was reported.
    if (RestoreStreamingParameters(bLocalRestorable, bImproveRemote, eFrameRateStatus))
      bChanged = true;
    else
      (void)pHub->RestoreSystemLoad(bLocalRestorable, bImproveRemote,
                                    eFrameRateStatus == MFRS_GOOD);
  }

  // Relief by the hub counts here as well as lowered encoder rates. Several reasons may hold in
  // one run, and each that held is counted, so the counters can add up to more than the number of
  // reductions.
  if (bReducedSomething) {
    auto count = [this](bool bHeld, EReductionReason eReason) {
      if (bHeld) m_aRateReductionCounts[eReason].fetch_add(1);
    };
    count(bLongLocalQueue, RR_LONG_LOCAL_QUEUE);
    count(bHighResendFailures, RR_HIGH_RESEND_FAILURES);
    count(bFailuresGrew, RR_SEND_FAILURES);
    count(bLongRemoteQueue, RR_LONG_REMOTE_QUEUE);
    count(bHighFrameRate, RR_HIGH_FRAME_RATE);
    count(bHot, RR_HIGH_TEMPERATURE);
  }
  if (bChanged) UpdateRatesChanged();

  {
    // The marks are cleared here too, because a run that does not enter ReduceStreamingParameters
    // would otherwise meet old ones and refuse to raise those sets.
    CMutexProtection lock(m_mtxState);
    for (SVideoChannelVariables& vars : m_vVideoChannelVariables)
      for (SMediaStreamDestVars& dest : vars.m_aDestinations) dest.m_bReducedThisRun = false;
    // Stored only after all comparisons are done; written earlier, they would make this run's
    // values their own predecessors.
    m_llPreviousRemoteQueueDelay = llRemoteDelay;
    m_dPreviousWorstRemoteSaturation = dSaturation;
    m_llPreviousLocalQueueDelay = llLocalDelay;
    m_iPreviousPacketSendFailures = iFailures;
  }
  return bChanged;
}

// ---- Steps on the channels -------------------------------------------------------------------


namespace {

// Whether a video channel of the device has local (recording) and remote
// (broadcast) targets.
struct SVideoTargets {
  bool bLocal = false;
  bool bRemote = false;
};

SVideoTargets CountVideoTargets(CMessagingProtocolManagement& hub, int iDeviceID, int iChannel) {
  // Both start at zero, so counts the hub leaves unset read as no targets, and no step is then
  // wanted for the channel.
  int iTargets = 0;
  int iRemote = 0;
  (void)hub.CountMediaStreamTargets(iDeviceID, SCT_VIDEO, iChannel, iTargets, iRemote);
  SVideoTargets targets;
  // The hub reports the total and the remote part; the rest is local. Three targets of which one
  // is remote give both flags.
  targets.bLocal = iTargets - iRemote > 0;
  targets.bRemote = iRemote > 0;
  return targets;
}

}  // namespace

// Offers one downward step to the broadcast and the recording set of each channel. The decision is
// made inside the lambda, which StepVideoEncoderParams runs under the state lock, so it sees the
// channel as it is at that moment.
bool CCaptureDeviceBehaviorBase::ReduceStreamingParameters(bool bReduceLocal, bool bReduceRemote) {
  FUNC_STATE_ENTRY("CDBB::RSP");
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return false;
  const int iDeviceID = GetDeviceID();
  int iChannels = 0;
  {
    CMutexProtection lock(m_mtxState);
    // ReduceVideoEncoderParams refuses any other policy, so both must be set before the first
    // step.
    m_aImprovementPolicies[MSD_BROADCAST] = VIP_FRAME_RATE_AND_BITRATE;
    m_aImprovementPolicies[MSD_RECORDING] = VIP_FRAME_RATE_AND_BITRATE;
    // The count may be out of date once the lock is dropped; StepVideoEncoderParams checks the
    // index again for each step.
    iChannels = static_cast<int>(m_Records.m_Status.m_vVideoChannels.size());
    for (SVideoChannelVariables& vars : m_vVideoChannelVariables)
      for (SMediaStreamDestVars& dest : vars.m_aDestinations) dest.m_bReducedThisRun = false;
  }
  bool bResult = false;
  for (int iChannel = 0; iChannel < iChannels; ++iChannel) {
    const SVideoTargets targets = CountVideoTargets(*pHub.Get(), iDeviceID, iChannel);
    const bool bLocalTargets = targets.bLocal;
    const bool bRemoteTargets = targets.bRemote;
    for (EMediaStreamDestination eDest : {MSD_BROADCAST, MSD_RECORDING}) {
      int iAttempted = 0;
      const int iOutcome = StepVideoEncoderParams(
          iChannel, eDest, kBitrateAndFrameRate | kRateAdaptation,
          [&](const CCaptureDeviceStatus::SVideoChannelStatus& channel, SEncoderParams& params,
              EVideoImprovementPolicy ePolicy) {
            // With a single encoder the broadcast set also serves the local targets, and the
            // recording set is left alone. Such a channel with only recording targets and a long
            // local queue is therefore lowered through MSD_BROADCAST.
            const bool bSingle = channel.m_bSingleEncoder;
            const bool bWanted =
                eDest == MSD_BROADCAST
                    ? (bRemoteTargets && bReduceRemote) || (bSingle && bLocalTargets && bReduceLocal)
                    : !bSingle && bLocalTargets && bReduceLocal;
            // Returning false ends the step with outcome 0 before the board is called, and such a
            // set is not counted as attempted.
            if (!bWanted || !AboveFloor(params)) return false;
            ++iAttempted;
            return ReduceVideoEncoderParams(params, ePolicy);
          });
      if (iAttempted > 0) bResult = iOutcome > 0;
      // Only a step the board accepted is marked. After a refusal the old rates are back, so there
      // is no reduction to protect from RestoreStreamingParameters.
      if (iOutcome > 0) MarkReducedThisRun(iChannel, eDest);
    }
  }
  return bResult;
}

// The upward counterpart of ReduceStreamingParameters, with the same walk and the same rule for
// single encoders. It runs after the reduction within a run and relies on the marks that were left
// there.
bool CCaptureDeviceBehaviorBase::RestoreStreamingParameters(
    bool bRestoreLocal, bool bImproveRemote, EMediaFeedbackReportStatus eFrameRateStatus) {
  FUNC_STATE_ENTRY("CDBB::RTSP");
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return false;
  // No feedback is taken as no objection. Either loss verdict stops the bitrate as well as the
  // frame rate, because the step below returns before it looks at either.
  const bool bFrameRatesMayGrow =
      eFrameRateStatus == MFRS_NO_FEEDBACK || eFrameRateStatus == MFRS_GOOD;
  const int iDeviceID = GetDeviceID();
  int iChannels = 0;
  {
    CMutexProtection lock(m_mtxState);
    iChannels = static_cast<int>(m_Records.m_Status.m_vVideoChannels.size());
  }
  bool bResult = false;
  for (int iChannel = 0; iChannel < iChannels; ++iChannel) {
    const SVideoTargets targets = CountVideoTargets(*pHub.Get(), iDeviceID, iChannel);
    const bool bLocalTargets = targets.bLocal;
    const bool bRemoteTargets = targets.bRemote;
    for (EMediaStreamDestination eDest : {MSD_BROADCAST, MSD_RECORDING}) {
      int iAttempted = 0;
      // The rate adaptation bit is passed for reductions only; steps upward go to the board
      // without it.
      const int iOutcome = StepVideoEncoderParams(
          iChannel, eDest, kBitrateAndFrameRate,
          [&](const CCaptureDeviceStatus::SVideoChannelStatus& channel, SEncoderParams& params,
              EVideoImprovementPolicy) {
            m_mtxState.AssertHeld();  // StepVideoEncoderParams runs the step locked
            // Raising what this run has just lowered would undo the
            // reduction (a long queue would end with a higher frame rate).
            if (WasReducedThisRun_Unprotected(iChannel, eDest)) return false;
            const bool bSingle = channel.m_bSingleEncoder;
            // A set already at its requested bitrate has no room to grow, whatever the queues
            // allow.
            bool bBitrateMayGrow = params.m_iRequestedBitrate > params.m_iBitrate;
            if (eDest == MSD_BROADCAST) {
              if (!bRemoteTargets && !(bSingle && bLocalTargets)) return false;
              // Where one encoder feeds both sides, both queues must agree: a raised bitrate would
              // load the local queue as much as the remote one.
              bBitrateMayGrow = bBitrateMayGrow && bImproveRemote &&
                                (!(bSingle && bLocalTargets) || bRestoreLocal);
            } else {
              if (bSingle || !bLocalTargets) return false;
              bBitrateMayGrow = bBitrateMayGrow && bRestoreLocal;
            }
            ++iAttempted;
            if (!bFrameRatesMayGrow) return false;
            // The frame rate may be brought into proportion even when the bitrate is held. With
            // 4000 and 30 requested, a set at 3000 and 20 goes to 23 frames with its bitrate
            // unchanged.
            if (params.m_iRequestedFrameRate > params.m_iFrameRate)
              return RestoreVideoEncoderParams(params, bBitrateMayGrow, true);
            // The frame rate has reached what was requested, so only the bitrate is moved.
            return bBitrateMayGrow && RestoreVideoEncoderParams(params, true, false);
          });
      if (iAttempted > 0) bResult = iOutcome > 0;
    }
  }
  return bResult;
}

// Runs one step in three phases: change the stored set under the lock, hand it to the board
// without the lock, and put the rates back on refusal. Returns 1 for accepted, 0 for no step made
// and -1 for refused.
int CCaptureDeviceBehaviorBase::StepVideoEncoderParams(int iChannel,
                                                       EMediaStreamDestination eDest,
                                                       unsigned int uMask,
                                                       const FnEncoderStep& fnStep) {
  // Two copies are needed: one to go back to, the other to recognise whether the set still holds
  // what this step wrote.
  SEncoderParams before;
  SEncoderParams after;
  {
    CMutexProtection lock(m_mtxState);
    auto& vChannels = m_Records.m_Status.m_vVideoChannels;
    if (iChannel < 0 || iChannel >= static_cast<int>(vChannels.size())) return 0;
    auto& channel = vChannels[static_cast<size_t>(iChannel)];
    // Channels that do not stream, are disabled or are not variable keep their rates.
    if (!channel.m_bStreaming || !channel.m_bEnabled || !channel.m_bVariable) return 0;
    SEncoderParams& params = channel.m_aEncoderParams[static_cast<size_t>(eDest)];
    before = params;
    // A step that returns false must leave the set as it was, because this path does not put the
    // old rates back.
    if (!fnStep(channel, params, m_aImprovementPolicies[static_cast<size_t>(eDest)])) return 0;
    after = params;
  }
  // The call names only the channel and the set, so the new rates are stored beforehand. The
  // monitors are told only after the board has accepted them.
  if (ApplyVideoChannelParams(iChannel, eDest, uMask)) {
    ScheduleSendVideoEncoderParamsUpdate(iChannel, eDest);
    return 1;
  }
  // Refused: the set's rates go back, unless a command changed them since.
  {
    CMutexProtection lock(m_mtxState);
    auto& vChannels = m_Records.m_Status.m_vVideoChannels;
    // The lock was free during the board call, so the channel list may have become shorter and is
    // looked up afresh.
    if (iChannel < static_cast<int>(vChannels.size())) {
      SEncoderParams& params =
          vChannels[static_cast<size_t>(iChannel)].m_aEncoderParams[static_cast<size_t>(eDest)];
      // Only the two rates are compared and put back; other fields that changed in the meantime
      // keep their new values.
      if (params.m_iBitrate == after.m_iBitrate && params.m_iFrameRate == after.m_iFrameRate) {
        params.m_iBitrate = before.m_iBitrate;
        params.m_iFrameRate = before.m_iFrameRate;
      }
    }
  }
  Warn("The board refused the rates of video channel %d (destination %d)", iChannel,
       static_cast<int>(eDest));
  return -1;
}

void CCaptureDeviceBehaviorBase::MarkReducedThisRun(int iChannel, EMediaStreamDestination eDest) {
  CMutexProtection lock(m_mtxState);
  // These variables are a separate vector from the status channels, so the index needs its own
  // check here; an index outside is ignored.
  if (iChannel < 0 || iChannel >= static_cast<int>(m_vVideoChannelVariables.size())) return;
  m_vVideoChannelVariables[static_cast<size_t>(iChannel)]
      .m_aDestinations[static_cast<size_t>(eDest)]
      .m_bReducedThisRun = true;
}

// The caller must hold the state lock. A channel without variables reads as not reduced and may
// therefore be raised.
bool CCaptureDeviceBehaviorBase::WasReducedThisRun_Unprotected(int iChannel,
                                                               EMediaStreamDestination eDest) const {
  m_mtxState.AssertHeld();
  if (iChannel < 0 || iChannel >= static_cast<int>(m_vVideoChannelVariables.size())) return false;
  return m_vVideoChannelVariables[static_cast<size_t>(iChannel)]
      .m_aDestinations[static_cast<size_t>(eDest)]
      .m_bReducedThisRun;
}

// ---- One step on one parameter set -----------------------------------------------------------

bool CCaptureDeviceBehaviorBase::ReduceVideoEncoderParams(SEncoderParams& params,
                                                          EVideoImprovementPolicy ePolicy) {
  if (ePolicy != VIP_FRAME_RATE_AND_BITRATE) return false;
  const int iOldBitrate = params.m_iBitrate;
  const int iOldFrameRate = params.m_iFrameRate;
  // Widened to 64 bits so that the multiplication by 3 cannot overflow. From 4000, with 30 frames
  // and the same rates requested, successive steps give 3000 and 23, then 2242 and 17. The next
  // bitrate would be 1681, below the floor, so it stays at 2242.
  const long long llLowered = static_cast<long long>(iOldBitrate) * 3 / 4;
  // The old bitrate's remainder by 16 is taken off, so the step lands on
  // the same residue as before (2700 gives 2013, not 2016).
  if (llLowered >= kBitrateFloor) params.m_iBitrate = static_cast<int>(llLowered - iOldBitrate % 16);
  // Must come after the bitrate step, since it scales the frame rate to the bitrate just set.
  // Without a requested bitrate the frame rate is not lowered at all.
  long long llTarget = ProportionalFrameRate(params);
  if (llTarget >= 0) {
    // When the proportion gives no lower value, as with a bitrate held at its floor, the frame
    // rate is cut by itself: 17 goes to 12, 9, 6, 4, 3 and 2, and then stays.
    if (llTarget >= iOldFrameRate) llTarget = static_cast<long long>(iOldFrameRate) * 3 / 4;
    if (llTarget >= kFrameRateFloor) params.m_iFrameRate = static_cast<int>(llTarget);
  }
  // False tells StepVideoEncoderParams that there is nothing to send to the board.
  return params.m_iBitrate != iOldBitrate || params.m_iFrameRate != iOldFrameRate;
}

bool CCaptureDeviceBehaviorBase::RestoreVideoEncoderParams(SEncoderParams& params, bool bBitrate,
                                                           bool bFrameRate) {
  const int iOldBitrate = params.m_iBitrate;
  const int iOldFrameRate = params.m_iFrameRate;
  if (bBitrate && params.m_iRequestedBitrate > 0) {
    // The result is cut to a multiple of 16 after the raise. From 2242 this gives 2243 * 6 / 5 =
    // 2691, cut to 2688; the next step gives 3226, cut to 3216.
    long long llRaised = (static_cast<long long>(iOldBitrate) + 1) * 6 / 5;
    llRaised -= llRaised % 16;
    // The request is the ceiling and is taken as it stands, even if it is no multiple of 16: 3900
    // would become 4672 and ends at a requested 4000.
    if (llRaised > params.m_iRequestedBitrate) llRaised = params.m_iRequestedBitrate;
    params.m_iBitrate = static_cast<int>(llRaised);
  }
  if (bFrameRate) {
    // Uses the bitrate as raised above, so the order matters. At 2688, with 4000 and 30 requested,
    // the frame rate becomes 20.
    long long llTarget = ProportionalFrameRate(params);
    if (params.m_iRequestedFrameRate > 0 && llTarget > params.m_iRequestedFrameRate)
      llTarget = params.m_iRequestedFrameRate;
    // Also catches the -1 of a set without a requested bitrate, which keeps its frame rate.
    if (llTarget >= kFrameRateFloor) params.m_iFrameRate = static_cast<int>(llTarget);
  }
  return params.m_iBitrate != iOldBitrate || params.m_iFrameRate != iOldFrameRate;
}

// Sets the same policy whatever value came in; it is the one that ReduceVideoEncoderParams
// accepts.
void CCaptureDeviceBehaviorBase::SetNextVideoImprovementPolicy(EVideoImprovementPolicy& ePolicy) {
  ePolicy = VIP_FRAME_RATE_AND_BITRATE;
}

// ---- Rates-change notices --------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::ScheduleSendVideoEncoderParamsUpdate(
    int iChannel, EMediaStreamDestination eDestination) {
  // The destination is used as an array index below, so other values are turned away first.
  if (eDestination != MSD_BROADCAST && eDestination != MSD_RECORDING) return;
  {
    CMutexProtection lock(m_mtxState);
    if (iChannel < 0 || iChannel >= static_cast<int>(m_vVideoChannelVariables.size())) return;
    // Marked before the test for a scheduled job, so that a job already waiting picks this change
    // up as well.
    m_vVideoChannelVariables[static_cast<size_t>(iChannel)]
        .m_aDestinations[eDestination]
        .m_bUpdatePending = true;
    // One job serves all channels and sets. Test and mark share one lock, so two threads cannot
    // both schedule a job.
    if (m_bEncoderUpdateScheduled) return;
    m_bEncoderUpdateScheduled = true;
  }
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  IScheduler* pSending = pHub ? pHub->GetSendingScheduler() : nullptr;
  // The job holds the behaviour until it runs or is taken off.
  AddRef();
  // The reference is taken before this call because the job may run, and release it, on the
  // sending thread before Schedule returns. Each of the two callbacks gives it back once.
  if (pSending && pSending->Schedule(0, UPDATE_ENCODER_PARAMS_JOB, nullptr,
                                     &TimeToSendEncoderParamsUpdate,
                                     &AbortSendEncoderParamsUpdate, this, 0))
    return;
  // Not scheduled: the flag stays pending and the next change tries again.
  {
    CMutexProtection lock(m_mtxState);
    m_bEncoderUpdateScheduled = false;
  }
  // No job took over the reference, so it is given back here.
  Release();
}

void CCaptureDeviceBehaviorBase::TimeToSendEncoderParamsUpdate(IScheduler*, void* pContext, int,
                                                               bool& bReschedule) {
  bReschedule = false;
  auto* pThis = static_cast<CCaptureDeviceBehaviorBase*>(pContext);
  if (!pThis) return;
  pThis->SendEncoderParamUpdates();
  // Must be the last use of the behaviour: this may be the final reference.
  pThis->Release();
}

// Called instead of the sending callback when the job is taken off. The pending marks stay, so the
// job of a later change sends these notices too.
void CCaptureDeviceBehaviorBase::AbortSendEncoderParamsUpdate(IScheduler*, void* pContext, int) {
  auto* pThis = static_cast<CCaptureDeviceBehaviorBase*>(pContext);
  if (!pThis) return;
  {
    // The inner block ends the lock before Release, which might otherwise destroy the mutex while
    // it is held.
    CMutexProtection lock(pThis->m_mtxState);
    pThis->m_bEncoderUpdateScheduled = false;
  }
  pThis->Release();
}

void CCaptureDeviceBehaviorBase::SendEncoderParamUpdates() {
  FUNC_STATE_ENTRY("CDBB::SEPU");
  // The mark goes first: a change made while the packets go schedules a
  // new job, or is sent by this one.
  std::vector<std::pair<int, EMediaStreamDestination>> vDue;
  {
    // The due sets are gathered under the lock and sent after it is dropped, because
    // SendVideoEncoderParamsUpdate takes the same lock and calls into the hub.
    CMutexProtection lock(m_mtxState);
    m_bEncoderUpdateScheduled = false;
    for (size_t u = 0; u < m_vVideoChannelVariables.size(); ++u) {
      for (EMediaStreamDestination eDest : {MSD_BROADCAST, MSD_RECORDING}) {
        bool& bPending = m_vVideoChannelVariables[u].m_aDestinations[eDest].m_bUpdatePending;
        if (!bPending) continue;
        // Cleared before the send, so a change that arrives later marks the set anew and is not
        // lost.
        bPending = false;
        vDue.emplace_back(static_cast<int>(u), eDest);
      }
    }
  }
  // Results are ignored and the marks are already gone, so a notice that fails is not repeated by
  // itself.
  for (const auto& due : vDue) (void)SendVideoEncoderParamsUpdate(due.first, due.second);
}

bool CCaptureDeviceBehaviorBase::SendVideoEncoderParamsUpdate(int iChannel,
                                                              EMediaStreamDestination eDestination) {
  if (eDestination != MSD_BROADCAST && eDestination != MSD_RECORDING) return false;
  int iBitrate = 0;
  int iFrameRate = 0;
  {
    CMutexProtection lock(m_mtxState);
    const auto& vChannels = m_Records.m_Status.m_vVideoChannels;
    if (iChannel < 0 || iChannel >= static_cast<int>(vChannels.size())) return false;
    // The rates are read at the time of sending, so several quick changes of one set end in one
    // notice with the latest values.
    const SEncoderParams& params =
        vChannels[static_cast<size_t>(iChannel)].m_aEncoderParams[eDestination];
    iBitrate = params.m_iBitrate;
    iFrameRate = params.m_iFrameRate;
  }
  CStickyPtr<CMessagingProtocolManagement> pHub = GetMessagingProtocol();
  if (!pHub) return false;
  // A full pool means no notice for this change; the next one carries the
  // rates as they are then.
  SBinaryPacketFields* pPacket =
      pHub->AllocateBinaryPacket(SBinaryPacketFields::BPT_VIDEO_ENCODER_PARAMETERS);
  if (!pPacket) return false;
  pPacket->m_bptPacketType = SBinaryPacketFields::BPT_VIDEO_ENCODER_PARAMETERS;
  pPacket->m_dwDeviceID = static_cast<uint32_t>(GetDeviceID());
  pPacket->m_dwChannelIndex = static_cast<uint32_t>(iChannel);
  pPacket->m_eDestination = eDestination;
  // The packet field is unsigned: without the clamp, -1 would be announced as 4294967295.
  pPacket->m_dwBitrate = static_cast<uint32_t>(iBitrate < 0 ? 0 : iBitrate);
  pPacket->m_dwFrameRate = static_cast<uint32_t>(iFrameRate < 0 ? 0 : iFrameRate);
  pPacket->m_dwFlags = 0;
  pPacket->m_iPoolStatus.store(SBinaryPacketFields::PPS_SEND_ONCE);
  // A packet that could not be built goes back to the pool here, or its place would be lost. Once
  // it is handed over for distribution, this method no longer touches it.
  if (!pPacket->CreatePacketFromItems()) {
    pHub->ReturnPacket(pPacket);
    return false;
  }
  (void)pHub->DistributeRatesChangePacket(pPacket, false);
  return true;
}

// ---- Media feedback --------------------------------------------------------------------------

void CCaptureDeviceBehaviorBase::StartMediaFeedbackSession() {
  // Start time and counts change under one lock, so no reader sees the new start with the old
  // session's counts.
  CMutexProtection lock(m_mtxState);
  m_ullFeedbackSessionStart = mu::GetTimestamp();
  m_FeedbackReport.Reset();
}

CCaptureDeviceBehaviorBase::EMediaFeedbackReportStatus
CCaptureDeviceBehaviorBase::GetMediaFeedbackReportStatus() {
  CMutexProtection lock(m_mtxState);
  const int iArrived = m_FeedbackReport.m_iArrived;
  const int iMissing = m_FeedbackReport.m_iMissing;
  // Without arrivals there is nothing to measure losses against, so m_iMissing is not looked at.
  if (iArrived <= 0) return MFRS_NO_FEEDBACK;
  // The shifts divide by 16 and by 64, and the stricter limit must be tested first. Of 640
  // arrived, more than 40 missing is above 1/16, 11 to 40 is above 1/64, and up to 10 is good.
  // Below 16 arrivals one missing already gives the worst verdict.
  if (iMissing > (iArrived >> 4)) return MFRS_LOSSES_ABOVE_1_16;
  if (iMissing > (iArrived >> 6)) return MFRS_LOSSES_ABOVE_1_64;
  return MFRS_GOOD;
}
