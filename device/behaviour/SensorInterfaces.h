// What the sensors (subsystem 15) hand the behaviour: the GPS observer of
// the location calculator, which the behaviour feeds with every fix,
// satellites count and missing fix, and the setter of wireless sensors'
// output ports by name. The sensors implement them; the board registers
// them with the behaviour.
#pragma once

// The location calculator's view of the GPS. Called on the GPS reader's
// thread (or the scheduler it uses); the observer takes its own locks.
class IGPSObserver {
 public:
  virtual void HandleGPSStatusChange(const char* szStatus) = 0;
  // Degrees, metres and the fix's dilution of precision.
  virtual void HandleGPSLocation(double dLatitude, double dLongitude, double dAltitude,
                                 double dDilution) = 0;
  virtual void HandleSatellitesCount(int iCount) = 0;
  virtual void HandleEmptyReads(int iCount) = 0;
  virtual void HandleMissingGPSInformation() = 0;

 protected:
  ~IGPSObserver() = default;
};

// Output ports of wireless sensors, reached by the port's name.
class ISetPortValueByName {
 public:
  // False when no sensor has a port of that name or the sensor refused.
  virtual bool SetPortValue(const wchar_t* wszName, int iValue) = 0;

 protected:
  ~ISetPortValueByName() = default;
};
