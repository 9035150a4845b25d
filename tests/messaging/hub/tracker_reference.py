"""The position and time of day of tracker datagrams, worked out here from
the text on its own: one datagram per input line; prints, per line,
"none" or "lat lon" to six decimals, then the time of day or "-"."""
import sys

for line in sys.stdin:
    text = line.rstrip('\n')
    fields = text[len('imei:'):-1].split(',')
    position = 'none'
    seconds = '-'
    if len(fields) >= 12 and fields[4].startswith('F'):
        if len(fields[5]) >= 6 and fields[5][:6].isdigit():
            t = fields[5]
            seconds = str(int(t[0:2]) * 3600 + int(t[2:4]) * 60 + int(t[4:6]))
        lat, ns, lon, ew = fields[7], fields[8], fields[9], fields[10]
        latitude = int(lat[:2]) + float(lat[2:] or '0') / 60
        longitude = int(lon[:3]) + float(lon[3:] or '0') / 60
        if ns in 'Ss':
            latitude = -latitude
        if ew in 'Ww':
            longitude = -longitude
        position = '%.6f %.6f' % (latitude, longitude)
    print(position, seconds, flush=True)
