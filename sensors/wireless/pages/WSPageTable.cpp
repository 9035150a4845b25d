// The handlers of the "DIVU" page tables, row for row.
#include "sensors/wireless/pages/WSPages.h"

namespace wsensor {

// Binds page functions to their table rows by position. The first group holds handlers that take
// only parsed parameters, the second those that also receive a request body, so order matters
// within each group.
const SWSPageHandlers kDIVUPages = {
    {divu::DIVURootPage, divu::MainDevices, divu::ResetDevicesMap, divu::EditGeneralDevice, divu::EditPorts,
     divu::EditAccelerometer, divu::UARTExchange, divu::ResetDevice, divu::GetUARTInput, divu::SetDefaultDefaults,
     divu::UARTOutForm, divu::UARTIn, divu::DisconnectWire, divu::EditUARTParams, divu::EditSignalParams,
     divu::MeasureSignal, divu::MeasureSignalChangeTarget},
    {divu::SetGeneralDevice, divu::SetAccParams, divu::SetPortParams, divu::UARTOut, divu::SetUARTParams,
     divu::SetSignalParams},
};

}  // namespace wsensor
