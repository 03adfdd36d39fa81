/*
 * Writes what is known of a server connection into a client's record, in two forms. DescribeFields
 * spreads it over named fields, while AddHostRecord packs host name and port into a small record
 * of its own and adds that as a single field. Both leave a null client alone.
 */
#include "records/client/qorn_lib_host_description.h"

#include <cstdio>
#include <cstring>

#include "records/client/qorn_lib_client.h"

namespace lw::records {

void QornLibHostDescription::DescribeFields(QornLibClient* client) const {
  if (!client) return;
  // The pointer members are left out when null; the fixed arrays and the numbers are written
  // regardless.
  if (connection.inFile) client->AddNamedCString(140, "InFile", connection.inFile);
  if (connection.writeFile) client->AddNamedCString(141, "WriteFile", connection.writeFile);
  // The array size goes along so that a name filling the whole array without a terminator is still
  // bounded.
  client->AddNamedBoundedText(142, "GroupName", connection.groupName, sizeof connection.groupName);
  client->AddNamedBoundedText(150, "HostName", connection.hostName, sizeof connection.hostName);
  client->AddNamedLong(151, "HostPort", connection.port);
  if (connection.userName) client->AddNamedCString(152, "UserName", connection.userName);
  client->AddNamedLong(154, "TcpUdp", connection.flags);
  client->AddNamedLong(155, "dProtocol", connection.protocol);
  client->AddNamedLong(156, "LinkTiming", connection.linkTiming);
  if (connection.addressPresent) {
    char text[16];
    const u8* a = connection.sinAddr;
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    client->AddNamedCString(157, "SinAddr", text);
  }
  client->AddNamedLong(120, "Protocol", protocolLevel);
  client->AddNamedLong(121, "Socket", socket);
}

void QornLibHostDescription::AddHostRecord(QornLibClient* client) const {
  if (!client) return;
  QornLibClient record;
  record.StartRecord("QLHO");
  // strnlen keeps the length within the array even when the host name has no terminator.
  record.AddString(130, reinterpret_cast<const u8*>(connection.hostName),
                   static_cast<i32>(strnlen(connection.hostName, sizeof connection.hostName)));
  record.AddLong(131, static_cast<u32>(connection.port));
  client->AddString(220, record.GetTxBuffer(), record.GetTxLength());
}

}  // namespace lw::records
