<?php
namespace App;

final class OrderRepository
{
    public function __construct(private \PDO $db)
    {
    }

    public function save(Order $order): void
    {
        $this->db->beginTransaction();
        $stmt = $this->db->prepare('UPDATE orders SET status = ?, paid_at = NOW() WHERE id = ?');
        $stmt->execute([$order->status, $order->id]);
        foreach ($order->lines as $line) {
            $this->db->prepare('UPDATE stock SET qty = qty - ? WHERE sku = ?')
                ->execute([$line->qty, $line->sku]);
        }
        $this->db->commit();
    }
}
