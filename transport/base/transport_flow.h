// Where the transports report a failure that their callers only see as a "QERR" reply or a result code:
// a flow point (a number naming the place), a code and a kind. Reports go to the flow log of the exchange
// diagnostics (FlowLog.txt when the exchange's flags ask for it, FLowLogAll.txt when it exists) from the
// start of the process; a test may put a reporter of its own in that place.
//
// Thread-safe.
#pragma once

#include "platform/types.h"

namespace lw::transport {

// Kinds, as the flow log knows them.
constexpr i32 kFlowKindOsError = 0;
constexpr i32 kFlowKindNoCode = 2;

// Flow points of the client transact.
constexpr u32 kFlowPipeNameRefused = 510100001;    // not a "\\.\pipe\" name, or no socket path fits
constexpr u32 kFlowPipeFolderUntrusted = 510100002;
constexpr u32 kFlowPipeNoServer = 510100003;
constexpr u32 kFlowPipeBusy = 510100004;           // still busy after every attempt
constexpr u32 kFlowPipeUntrustedPeer = 510100005;
constexpr u32 kFlowPipeConnectFailed = 510100006;
constexpr u32 kFlowPipeBadReply = 510100007;       // no whole header, bad length word, short reply
constexpr u32 kFlowTraceFileRefused = 510100008;
constexpr u32 kFlowExchangeCopyRefused = 510100009;
constexpr u32 kFlowIncompleteRequest = 510100010;  // the client's writers failed: nothing is sent

// Flow points of the host connections (code: the socket error as its WinSock number, kind 1).
constexpr i32 kFlowKindSocket = 1;
constexpr u32 kFlowHostSocket = 1500170129;
constexpr u32 kFlowHostConnect = 1501170129;
constexpr u32 kFlowHostConnectWait = 1502170129;
constexpr u32 kFlowHostConnectTimeout = 201170130;  // code 0, kind 2
constexpr u32 kFlowHostSend = 1505170129;
constexpr u32 kFlowHostRecv = 1506170129;
constexpr u32 kFlowHostRecvAfterWait = 1507170129;
constexpr u32 kFlowHostRecvWait = 1508170129;
constexpr u32 kFlowProbeSocket = 1510170129;
constexpr u32 kFlowProbeConnect = 1511170129;
constexpr u32 kFlowProbeConnectWait = 1512170129;
constexpr u32 kFlowProbeNotWritable = 1712170129;  // code 0, kind 2

// Flow points of the mail client (kind 2): a reply with a code other than the one the step needs (code:
// the reply's), no whole reply at all (code 0: closed, broken or too slow), and the server answered
// before the end of the message (code 0): its answer cannot be told from the answer to the end mark.
constexpr u32 kFlowSmtpRefused = 510300001;
constexpr u32 kFlowSmtpNoReply = 510300002;
constexpr u32 kFlowSmtpEarlyAnswer = 510300003;

using FlowReporter = void (*)(u32 flowPoint, i32 code, i32 kind);

// Installs the reporter (null: the flow log again); returns the previous one.
FlowReporter SetFlowReporter(FlowReporter reporter);
void ReportFlow(u32 flowPoint, i32 code, i32 kind);

}  // namespace lw::transport
