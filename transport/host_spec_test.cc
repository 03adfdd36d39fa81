// Connection specs into node chains, and the host directory's idea of "the same host".
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/host_spec.h"
#include "transport/qorn_lib_host.h"
#include "transport/testing/transport_test_wiring.h"

using namespace lw::transport;

namespace {

struct Node {
  std::string host;
  int port;
};

// One row of the parse table. nodes lists the whole chain, starting with the parsed spec itself,
// so a text without a host part still expects one node with an empty name and port 0.
struct ParseCase {
  const char* text;
  std::vector<Node> nodes;
  unsigned flags;
  const char* group;
  const char* disk;
  const char* file;
  const char* recipient;  // null: no e-mail part
  const char* definition;  // null: no definition part
};

// The rows pin down where parsing stops and how flags add up. "grid" has no bracket, so it is
// plain as well: 3 | 10 gives 11, while "grid()" gives 10. In "HOST(a:1) bogus(x) file(f)" the
// unknown item ends the text and the file path stays empty. In "ip(b:12x)" the digits before the x
// make port 12.
TEST(HostSpecParse, Table) {
  // 140 letters overrun the 132-byte group buffer: 131 are kept, in lower case, and the remaining
  // 9 are skipped.
  const std::string longGroup(140, 'G');
  const std::string groupText = "group(" + longGroup + ")";
  const std::string groupKept(131, 'g');
  const ParseCase cases[] = {
      {"srv1:8209", {{"srv1", 8209}}, 3, "", "", "", nullptr, nullptr},
      {"  \tsrv1:8209 srv2:8210", {{"srv1", 8209}, {"srv2", 8210}}, 3, "", "", "", nullptr, nullptr},
      {"host(a:1) udp(b:2) group(Sales)", {{"a", 1}, {"b", 2}}, 2, "sales", "", "", nullptr, nullptr},
      {"grid", {{"", 0}}, 11, "", "", "", nullptr, nullptr},
      {"grid() host(x:5)", {{"x", 5}}, 10, "", "", "", nullptr, nullptr},
      {"HOST(a:1) bogus(x) file(f)", {{"a", 1}}, 0, "", "", "", nullptr, nullptr},
      {"host(a:) ip(b:12x)", {{"a", 0}, {"b", 12}}, 0, "", "", "", nullptr, nullptr},
      {"point(x)", {{"", 0}}, 0, "", "", "", nullptr, nullptr},
      {"point(host(p:3))", {{"p", 3}}, 0, "", "", "", nullptr, nullptr},
      {"host(h:9) disk(/q/out.dat) file(/q/in.dat) email(ops@example.org) dmeg(/defs)",
       {{"h", 9}},
       0,
       "",
       "/q/out.dat",
       "/q/in.dat",
       "ops@example.org",
       "/defs"},
      {groupText.c_str(), {{"", 0}}, 0, groupKept.c_str(), "", "", nullptr, nullptr},
      {"", {{"", 0}}, 3, "", "", "", nullptr, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    HostSpec s;
    s.Parse(c.text);
    std::vector<Node> got;
    for (HostSpec* n = &s; n; n = n->next()) got.push_back({n->hostName(), n->port()});
    // An assertion rather than an expectation, because the loop below indexes both vectors by
    // got's size.
    ASSERT_EQ(got.size(), c.nodes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].host, c.nodes[i].host);
      EXPECT_EQ(got[i].port, c.nodes[i].port);
    }
    EXPECT_EQ(s.flags(), c.flags);
    EXPECT_STREQ(s.groupName(), c.group);
    EXPECT_EQ(s.diskPath(), c.disk);
    EXPECT_EQ(s.filePath(), c.file);
    // Checks presence first, so the part is dereferenced only when the row expects one and it
    // exists.
    ASSERT_EQ(s.email() != nullptr, c.recipient != nullptr);
    if (c.recipient) {
      EXPECT_STREQ(s.email()->recipient, c.recipient);
    }
    ASSERT_EQ(s.definition() != nullptr, c.definition != nullptr);
    if (c.definition) {
      EXPECT_STREQ(s.definition()->path, c.definition);
    }
  }
}

// Covers both ways to an address and the failure: a dotted literal is converted without a lookup,
// "localhost" goes through the system's resolver, and names under ".invalid" are reserved so that
// they never resolve.
TEST(HostSpecResolve, LiteralsNamesAndNothing) {
  HostSpec s;
  s.Parse("127.0.0.1:81");
  sockaddr_in a{};
  ASSERT_TRUE(s.Resolve(&a));
  // The address is kept in network byte order, so port and address are converted back before
  // comparing.
  EXPECT_EQ(ntohs(a.sin_port), 81);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
  HostSpec l;
  l.Parse("localhost:82");
  EXPECT_TRUE(l.Resolve(&a));
  HostSpec bad;
  bad.Parse("no-such-host.invalid:83");
  EXPECT_FALSE(bad.Resolve(&a));  // never the broadcast address
}

// Only host names and ports, on every node of the chain, make other peers; the other items do not.
TEST(HostSpecPeers, NamesAndPortsOnEveryNode) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The last two rows differ only in chain length: all nodes they share are equal, so the result
  // rests on both chains having to end together.
  const Case cases[] = {
      {"srv1:8209", "host(srv1:8209) group(sales) disk(/q/out.dat)", true},
      {"srv1:8209 srv2:8210", "host(srv1:8209) udp(srv2:8210)", true},
      {"srv1:8209", "srv1:8210", false},
      {"srv1:8209", "srv9:8209", false},
      {"srv1:8209 srv2:8210", "srv1:8209 srv2:8211", false},
      {"srv1:8209 srv2:8210", "srv1:8209", false},
      {"srv1:8209", "srv1:8209 srv2:8210", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    HostSpec a;
    a.Parse(c.a);
    HostSpec b;
    b.Parse(c.b);
    EXPECT_EQ(a.SamePeers(b), c.same);
    // Asked from both sides, so that a shorter chain is tried as the caller and as the argument.
    EXPECT_EQ(b.SamePeers(a), c.same);
    // A clone has to carry name and port of every node, or it would count as a different set of
    // peers.
    EXPECT_TRUE(a.Clone()->SamePeers(a));
  }
}

// Each test uses its own port numbers: the directory lives for the whole process.
TEST(HostDirectory, Identity) {
  // Null or empty text is expected to give the newest host, which is still a at this point; the
  // calls that create more hosts come later, so their order matters.
  QornLibHost* a = QornLibHost::FindOrCreate("Srv:4101", nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(QornLibHost::FindOrCreate("Srv:4101", nullptr), a);
  EXPECT_EQ(QornLibHost::FindOrCreate(nullptr, nullptr), a);  // the newest
  EXPECT_EQ(QornLibHost::FindOrCreate("", nullptr), a);
  // Host names keep their case in Parse, so "srv" and "Srv" are expected to be two hosts.
  EXPECT_NE(QornLibHost::FindOrCreate("srv:4101", nullptr), a);
  // The bracket form parses to the same name and port as the plain one, and differs from it only
  // in flags.
  EXPECT_EQ(QornLibHost::FindOrCreate("host(Srv:4101)", nullptr), a);

  QornLibHost* g = QornLibHost::FindOrCreate("host(s:4102) group(A)", nullptr);
  // Parse lower-cases group names, so A and a are one group, unlike host names.
  EXPECT_EQ(QornLibHost::FindOrCreate("host(s:4102) group(a)", nullptr), g);
  EXPECT_EQ(g->spec().flags(), 0u);  // the directory does not carry flags

  // A lookup naming its own sinks or login gets its own host; one naming none takes the first.
  QornLibHost* disk1 = QornLibHost::FindOrCreate("host(d:4103) disk(/tmp/one)", nullptr);
  EXPECT_EQ(QornLibHost::FindOrCreate("host(d:4103) disk(/tmp/one)", nullptr), disk1);
  QornLibHost* disk2 = QornLibHost::FindOrCreate("host(d:4103) disk(/tmp/two)", nullptr);
  EXPECT_NE(disk2, disk1);
  EXPECT_EQ(disk2->spec().diskPath(), "/tmp/two");
  QornLibAuthoriseRequest alice;
  alice.SetUserName("alice");
  QornLibAuthoriseRequest bob;
  bob.SetUserName("bob");
  QornLibHost* ha = QornLibHost::FindOrCreate("l:4104", &alice);
  EXPECT_EQ(QornLibHost::FindOrCreate("l:4104", &alice), ha);
  EXPECT_EQ(QornLibHost::FindOrCreate("l:4104", nullptr), ha);
  // The same host and port with another user name must not share alice's host, although a lookup
  // without a login does.
  QornLibHost* hb = QornLibHost::FindOrCreate("l:4104", &bob);
  EXPECT_NE(hb, ha);
  EXPECT_STREQ(hb->authorise()->GetUserName(), "bob");
  QornLibHost* la = QornLibHost::FindOrCreateForLogin("m:4105", "first");
  EXPECT_EQ(QornLibHost::FindOrCreateForLogin("m:4105", "first"), la);
  EXPECT_NE(QornLibHost::FindOrCreateForLogin("m:4105", "second"), la);
}

TEST(HostDirectory, CreateKeepsFlagsAndStaysOff) {
  QornLibHost* c = QornLibHost::Create("host(c:4106) udp(c2:1)", 4107, "login");
  ASSERT_NE(c, nullptr);
  // The udp part is the second node, yet its flag is on the first, because Parse collects flags in
  // the node it was called on.
  EXPECT_EQ(c->spec().flags(), 2u);
  // The port argument 4107 is expected to win over the 4106 in the text.
  EXPECT_EQ(c->spec().port(), 4107);
  EXPECT_EQ(c->loginText1(), "login");
  EXPECT_EQ(c->GetOwnership(), QornLibHost::kOwnedByCreate);
  // Looks up the same name and port that c now has; getting another host shows that Create left c
  // out of the directory.
  EXPECT_NE(QornLibHost::FindOrCreate("host(c:4107)", nullptr), c);
  EXPECT_EQ(QornLibHost::FromRecordsHost(c), c);
  EXPECT_EQ(QornLibHost::Create("", 1, nullptr), nullptr);
  c->Delete();
  // After Delete the pointer is used only for this lookup, which must no longer recognise it.
  EXPECT_EQ(QornLibHost::FromRecordsHost(c), nullptr);

  QornLibHost* d = QornLibHost::FindOrCreate("host(k:4108)", nullptr);
  d->Delete();  // directory hosts stay
  EXPECT_EQ(QornLibHost::FromRecordsHost(d), d);
  // A description that is not part of a QornLibHost, which the conversion must reject.
  lw::records::QornLibHostDescription stranger;
  EXPECT_EQ(QornLibHost::FromRecordsHost(&stranger), nullptr);
}

}  // namespace
