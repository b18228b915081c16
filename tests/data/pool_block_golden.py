#!/usr/bin/env python3
"""Builds the golden share of pool_block_test from the wire layout alone (no project code), with its
side-chain id, transaction key seed, miner transaction id and hashing blob. Run it to regenerate
pool_block_golden.txt; the values are fixed, so the output never changes."""

MASK = (1 << 64) - 1
RC = [0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
      0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
      0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
      0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
      0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008]
ROT = [[0, 36, 3, 41, 18], [1, 44, 10, 45, 2], [62, 6, 43, 15, 61], [28, 55, 25, 21, 56], [27, 20, 39, 8, 14]]


def rol(v, n):
    return ((v << n) | (v >> (64 - n))) & MASK if n else v


def keccak_f(a):
    for rc in RC:
        c = [a[x][0] ^ a[x][1] ^ a[x][2] ^ a[x][3] ^ a[x][4] for x in range(5)]
        d = [c[(x - 1) % 5] ^ rol(c[(x + 1) % 5], 1) for x in range(5)]
        a = [[a[x][y] ^ d[x] for y in range(5)] for x in range(5)]
        b = [[0] * 5 for _ in range(5)]
        for x in range(5):
            for y in range(5):
                b[y][(2 * x + 3 * y) % 5] = rol(a[x][y], ROT[x][y])
        a = [[b[x][y] ^ ((~b[(x + 1) % 5][y]) & b[(x + 2) % 5][y]) for y in range(5)] for x in range(5)]
        a[0][0] ^= rc
    return a


def keccak256(data):
    rate = 136
    msg = bytearray(data) + b'\x01'
    while len(msg) % rate:
        msg += b'\x00'
    msg[-1] |= 0x80
    a = [[0] * 5 for _ in range(5)]
    for off in range(0, len(msg), rate):
        block = msg[off:off + rate]
        for i in range(rate // 8):
            x, y = i % 5, i // 5
            a[x][y] ^= int.from_bytes(block[8 * i:8 * i + 8], 'little')
        a = keccak_f(a)
    out = b''
    for i in range(4):
        out += a[i % 5][i // 5].to_bytes(8, 'little')
    return out


def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def h(byte):
    """32 bytes that count up from a start byte: easy to find in a hex dump."""
    return bytes((byte + i) & 0xFF for i in range(32))


def u32(v):
    return v.to_bytes(4, 'little')


# The share
major, minor = 16, 17
timestamp = 1797098309
prev_id = h(0x10)
nonce = 0xA1B2C3D4
height = 300
outputs = [(600000000000, h(0x20), 0x5A), (123456789, h(0x40), 0xC3)]  # amount, one-time key, view tag
tx_pub_key = h(0x60)
extra_nonce_size = 8
extra_nonce = 0x01020304
mm_data = 0x123  # two varint bytes
mm_root = h(0x80)
transactions = [h(0xA0), h(0xC0)]  # besides the miner transaction
# Ed25519 base point G and 2G, so that the wallet is valid
spend_key = bytes.fromhex('58' + '66' * 31)
view_key = bytes.fromhex('c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022')
tx_key_seed = h(0x30)
parent = h(0x50)
uncles = [h(0x70)]
sidechain_height = 1234567
difficulty = (1000000, 0)
cumulative_difficulty = (0xFFFFFFFFFFFFFFFF, 1)
proof = [h(0x90)]
aux = [(h(0x05), b''), (b'\x06' + b'\x00' * 30 + b'\x01', b'\xAA\xBB')]  # little-endian order differs from memcmp order
sidechain_extra = [0, 0x00040100, 0xDEADBEEF, extra_nonce]
consensus_id = h(0xB0)


def main_part(nonce_v, extra_nonce_v, root):
    header = bytes([major, minor]) + varint(timestamp) + prev_id + u32(nonce_v)
    tx = b'\x02' + varint(height + 60) + b'\x01\xff' + varint(height)
    outs = varint(len(outputs))
    for amount, key, tag in outputs:
        outs += varint(amount) + b'\x03' + key + bytes([tag])
    mm = varint(mm_data)
    extra = b'\x01' + tx_pub_key + b'\x02' + bytes([extra_nonce_size]) + u32(extra_nonce_v) + \
        b'\x00' * (extra_nonce_size - 4) + b'\x03' + bytes([len(mm) + 32]) + mm + root
    tx += outs + varint(len(extra)) + extra + b'\x00'
    return header, tx, varint(len(transactions)) + b''.join(transactions)


def side_part():
    s = spend_key + view_key + tx_key_seed + parent + varint(len(uncles)) + b''.join(uncles)
    s += varint(sidechain_height) + varint(difficulty[0]) + varint(difficulty[1])
    s += varint(cumulative_difficulty[0]) + varint(cumulative_difficulty[1])
    s += bytes([len(proof)]) + b''.join(proof) + varint(len(aux))
    for key, payload in sorted(aux, key=lambda e: int.from_bytes(e[0], 'little')):
        s += key + varint(len(payload)) + payload
    return s + b''.join(u32(w) for w in sidechain_extra)


header, miner_tx, tx_list = main_part(nonce, extra_nonce, mm_root)
full = header + miner_tx + tx_list + side_part()

zh, zt, zl = main_part(0, 0, b'\x00' * 32)
sidechain_id = keccak256(zh + zt + zl + side_part() + consensus_id)

sh, st, sl = main_part(0, 0, mm_root)
tx_key_seed_of_share = keccak256(b'tx_key_seed\x00' + sh + st + sl + side_part())

miner_tx_id = keccak256(keccak256(miner_tx[:-1]) + keccak256(b'\x00') + b'\x00' * 32)
node = lambda a, b: keccak256(a + b)
root = node(miner_tx_id, node(transactions[0], transactions[1]))  # three leaves
hashing_blob = header + root + varint(1 + len(transactions))

print('full', full.hex())
print('header_size', len(header))
print('miner_tx_size', len(miner_tx))
print('sidechain_id', sidechain_id.hex())
print('tx_key_seed', tx_key_seed_of_share.hex())
print('miner_tx_id', miner_tx_id.hex())
print('hashing_blob', hashing_blob.hex())
