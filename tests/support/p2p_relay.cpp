/*
 * One background thread does all the forwarding: each round it sends the chunks whose delay has
 * passed, drops finished pipes, sleeps in poll, accepts new connections and reads both ends of
 * every pipe. Bytes read are queued with a due time for the other end, and a copy is split into
 * messages for the statistics. Only that thread touches the pipes while it runs, so m_lock guards
 * nothing but m_counts, which counts() copies for callers. The destructor joins the thread before
 * it frees pipes and sockets.
 */
#include "support/p2p_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

namespace quorix {
namespace test {

uint64_t P2PRelay::now_ms()
{
	// The steady clock has no fixed epoch: these times are good for differences and for comparing
	// with share_times, not as dates.
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

namespace {

uint32_t read_u32(const uint8_t* p)
{
	// Copied rather than cast, because the field sits at offset 1 of a message and may be
	// unaligned.
	uint32_t v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// Length of the message at p (avail bytes there): 0 while its head is incomplete, -1 for an id that does not exist.
int64_t message_length(const uint8_t* p, size_t avail)
{
	// The caller must have at least one byte at p. Lengths include the id byte: id 7 with a count
	// of 2 gives 2 + 19 * 2 = 40. A length may exceed avail, which means the body is still on its
	// way.
	switch (p[0]) {
	case 0: return 17;
	case 1: return 41;
	case 2: return 5;
	case 3: return 33;
	case 6: return 1;
	case 9: return 33;
	case 12: return 35;
	case 4: case 5: case 8: case 10: case 11:
		return (avail < 5) ? 0 : (5 + static_cast<int64_t>(read_u32(p + 1)));
	case 7:
		return (avail < 2) ? 0 : (2 + 19 * static_cast<int64_t>(p[1]));
	case 13: {
		if (avail < 35) {
			return 0;
		}
		uint16_t n;
		memcpy(&n, p + 33, sizeof(n));
		return 35 + 32 * static_cast<int64_t>(n);
	}
	default:
		return -1;
	}
}

void set_nonblocking(int fd)
{
	// Without O_NONBLOCK a receiver with a full buffer would stall the thread for every pipe.
	// Without TCP_NODELAY small chunks could be held back and add to the simulated delay.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	const int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

} // namespace

// Two sockets joined both ways: ways[0] carries dialer to target, ways[1] the reverse with the
// same two descriptors swapped.
struct P2PRelay::Pipe
{
	struct Chunk
	{
		// Time from now_ms() before which the chunk must not be sent.
		uint64_t due;
		std::vector<uint8_t> bytes;
		// Bytes already accepted by send, so that a partial write resumes where it stopped.
		size_t sent = 0;
	};
	struct Way
	{
		int from;
		int to;
		std::deque<Chunk> queue;
		// Received bytes not yet counted as whole messages; it starts at stream position `offset`.
		// Forwarding never depends on it.
		std::vector<uint8_t> parse;
		uint64_t offset = 0;
		bool eof = false;
		// Block ids this way asked for and the other has not answered yet, oldest first.
		std::deque<hash> requests;
	};
	Way ways[2];
	bool closed = false;
};

namespace {

P2PRelay::Options relay_options(int target_port, uint32_t one_way_delay_ms)
{
	P2PRelay::Options o;
	o.target_port = target_port;
	o.one_way_delay_ms = one_way_delay_ms;
	return o;
}

} // namespace

P2PRelay::P2PRelay(int target_port, uint32_t one_way_delay_ms) : P2PRelay(relay_options(target_port, one_way_delay_ms)) {}

P2PRelay::P2PRelay(const Options& options) : m_options(options)
{
	// Any failed step returns with m_port still 0 and no thread, so a caller can check port(); the
	// destructor closes the socket if there is one.
	m_listenFd = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(m_options.listen_port));
	socklen_t len = sizeof(a);
	const int one = 1;
	if ((m_listenFd < 0) || (inet_pton(AF_INET, m_options.listen_ip.c_str(), &a.sin_addr) != 1) ||
		(setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) || (bind(m_listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ||
		(listen(m_listenFd, 16) != 0) || (getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)) {
		return;
	}
	set_nonblocking(m_listenFd);
	// getsockname has filled in the port the kernel chose when listen_port was 0.
	m_port = ntohs(a.sin_port);
	m_thread = std::thread([this]() { run(); });
}

P2PRelay::~P2PRelay()
{
	m_stop = true;
	if (m_thread.joinable()) {
		m_thread.join();
	}
	for (Pipe* p : m_pipes) {
		// Closing the two ends of ways[0] covers ways[1] too; closing those as well would close
		// each descriptor twice.
		close(p->ways[0].from);
		close(p->ways[0].to);
		delete p;
	}
	if (m_listenFd >= 0) {
		close(m_listenFd);
	}
}

P2PRelay::Counts P2PRelay::counts() const
{
	std::lock_guard<std::mutex> lock(m_lock);
	return m_counts;
}

void P2PRelay::run()
{
	std::vector<pollfd> fds;
	uint8_t buf[65536];

	while (!m_stop.load()) {
		const uint64_t now = now_ms();

		// Deliver what is due.
		uint64_t next_due = now + 50;
		for (Pipe* p : m_pipes) {
			for (Pipe::Way& w : p->ways) {
				// The queue is in arrival order with one fixed delay, so the front is always due
				// first and bytes keep their order.
				while (!p->closed && !w.queue.empty() && (w.queue.front().due <= now)) {
					Pipe::Chunk& c = w.queue.front();
					const ssize_t k = send(w.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
					if (k <= 0) {
						// A side that is gone ends the pipe: nothing more can reach it.
						p->closed = (k < 0) && (errno != EAGAIN) && (errno != EWOULDBLOCK);
						break;
					}
					c.sent += static_cast<size_t>(k);
					if (c.sent < c.bytes.size()) {
						break;
					}
					w.queue.pop_front();
				}
				if (!w.queue.empty()) {
					// A due chunk that the socket would not take is tried again in 1 ms: with now
					// = 1000 and due = 990 the result is 1001, where 990 would make the poll
					// timeout negative and wait without limit.
					next_due = std::min(next_due, std::max(w.queue.front().due, now + 1));
				}
				else if (w.eof) {
					// The end of the stream is passed on only once the queue is empty, and only
					// for this way; the other can still carry data.
					shutdown(w.to, SHUT_WR);
				}
			}
		}

		// Pipes closed both ways, with nothing left to pass on, or broken, go.
		for (auto it = m_pipes.begin(); it != m_pipes.end();) {
			Pipe* p = *it;
			const bool done = p->closed || (p->ways[0].eof && p->ways[1].eof && p->ways[0].queue.empty() && p->ways[1].queue.empty());
			if (!done) {
				++it;
				continue;
			}
			close(p->ways[0].from);
			close(p->ways[0].to);
			delete p;
			it = m_pipes.erase(it);
			std::lock_guard<std::mutex> lock(m_lock);
			++m_counts.links_ended;
		}

		fds.clear();
		fds.push_back({ m_listenFd, POLLIN, 0 });
		for (Pipe* p : m_pipes) {
			for (const Pipe::Way& w : p->ways) {
				// A closed stream would wake poll at once: it is left out.
				fds.push_back({ w.eof ? -1 : w.from, POLLIN, 0 });
			}
		}
		// The wait is between 1 and 50 ms, so a stop request is noticed soon even when nothing
		// moves.
		poll(fds.data(), fds.size(), static_cast<int>(next_due - now));

		if (fds[0].revents & POLLIN) {
			const int a = accept(m_listenFd, nullptr, nullptr);
			if (a >= 0) {
				const int b = socket(AF_INET, SOCK_STREAM, 0);
				sockaddr_in t{};
				t.sin_family = AF_INET;
				t.sin_port = htons(static_cast<uint16_t>(m_options.target_port));
				bool ready = (b >= 0) && (inet_pton(AF_INET, m_options.target_ip.c_str(), &t.sin_addr) == 1);
				if (ready && m_options.keep_source) {
					sockaddr_in from{};
					socklen_t n = sizeof(from);
					ready = (getpeername(a, reinterpret_cast<sockaddr*>(&from), &n) == 0);
					// Port 0 keeps the dialer's address but lets the kernel pick a free port.
					from.sin_port = 0;
					ready = ready && (bind(b, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0);
				}
				// The socket is still blocking here, so connect returns with the final result; the
				// other pipes wait meanwhile.
				if (ready && (connect(b, reinterpret_cast<sockaddr*>(&t), sizeof(t)) == 0)) {
					set_nonblocking(a);
					set_nonblocking(b);
					Pipe* p = new Pipe();
					p->ways[0].from = a;
					p->ways[0].to = b;
					p->ways[1].from = b;
					p->ways[1].to = a;
					m_pipes.push_back(p);
					std::lock_guard<std::mutex> lock(m_lock);
					++m_counts.links;
				}
				else {
					close(a);
					if (b >= 0) {
						close(b);
					}
				}
			}
		}

		const uint64_t received_at = now_ms();
		for (Pipe* p : m_pipes) {
			for (int i = 0; i < 2; ++i) {
				Pipe::Way& w = p->ways[i];
				if (w.eof) {
					continue;
				}
				// Every open end is tried, whatever poll reported, including those of a pipe
				// accepted in this round.
				const ssize_t k = recv(w.from, buf, sizeof(buf), MSG_DONTWAIT);
				if ((k == 0) || ((k < 0) && (errno != EAGAIN) && (errno != EWOULDBLOCK))) {
					// Closed, or reset: what came before still goes on.
					w.eof = true;
					continue;
				}
				if (k < 0) {
					continue;
				}
				Pipe::Chunk c;
				c.due = received_at + m_options.one_way_delay_ms;
				c.bytes.assign(buf, buf + k);
				w.queue.push_back(std::move(c));

				// Count what crosses, message by message.
				std::lock_guard<std::mutex> lock(m_lock);
				Direction& d = (i == 0) ? m_counts.from_dialer : m_counts.to_dialer;
				d.bytes += static_cast<uint64_t>(k);
				// After an unknown id there is no way to find the next message start, so only
				// bytes are counted from then on; forwarding goes on.
				if (d.unreadable_at) {
					continue;
				}
				w.parse.insert(w.parse.end(), buf, buf + k);
				size_t pos = 0;
				while (pos < w.parse.size()) {
					const uint8_t* m = w.parse.data() + pos;
					const size_t avail = w.parse.size() - pos;
					const int64_t len = message_length(m, avail);
					if (len < 0) {
						// Counted from 1, so that a bad first byte gives 1 and 0 can mean
						// readable.
						d.unreadable_at = w.offset + pos + 1;
						break;
					}
					if ((len == 0) || (static_cast<size_t>(len) > avail)) {
						break;
					}
					++d.messages[m[0]];
					d.message_bytes[m[0]] += static_cast<uint64_t>(len);
					if (m[0] == 3) {
						hash id;
						memcpy(id.h, m + 1, HASH_SIZE);
						if (!id.empty()) {
							d.requested.insert(id);
						}
						// Requests with a zero id are queued too: they get an answer as well, and
						// leaving them out would shift every later match.
						w.requests.push_back(id);
					}
					else if (m[0] == 4) {
						// An answer on this way belongs to the oldest open request of the opposite
						// way. With none open, id keeps its default value.
						std::deque<hash>& asked = p->ways[i ^ 1].requests;
						hash id;
						if (!asked.empty()) {
							id = asked.front();
							asked.pop_front();
						}
						// Five bytes are the id and the size field alone: a length of 105 is a
						// share of 100 bytes, a length of 5 an empty answer.
						if (len > 5) {
							++d.shares;
							d.share_bytes += static_cast<uint64_t>(len - 5);
							if (d.answered.insert(id).second) {
								d.distinct_share_bytes += static_cast<uint64_t>(len - 5);
								d.share_times.push_back(received_at);
							}
						}
						else {
							++d.empty_answers;
						}
					}
					pos += static_cast<size_t>(len);
				}
				// An incomplete message stays at the front and is read again with the next bytes.
				w.parse.erase(w.parse.begin(), w.parse.begin() + static_cast<std::ptrdiff_t>(pos));
				w.offset += pos;
			}
		}
	}
}

} // namespace test
} // namespace quorix
